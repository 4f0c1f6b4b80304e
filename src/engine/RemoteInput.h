#pragma once

#include <string>

#include "catalog/Records.h"

// Checks on what comes from the mailbox (metadata, folder tables) and on names users give,
// before anything of it becomes part of a local path.
class RemoteInput {
 public:
  // One path component: not empty, not "." or "..", no "/", "\", NUL or other control character.
  static bool IsSafeName(const std::string& name);
  // A local file name a download may write: not empty, not "." or "..", no "/" or NUL.
  static bool IsSafeLocalName(const std::string& name);
  // A name the folder table can carry: a safe name without "|".
  static bool IsStorableName(const std::string& name);
  // "\" or "\a\b\" made of safe names.
  static bool IsSafeFullName(const std::string& full_name);
  // 16 to 32 lower-case hexadecimal digits.
  static bool IsDigestText(const std::string& md5);
  // A part's numbers fit together: 1 <= part <= total_part, 0 <= size <= total_size, and the
  // part lies inside the file.
  static bool IsSafePart(const FileInfo& part);
  // A folder table's tree: the root is "\\", every other name one safe component, every full
  // name a chain of at most kMaxDepth of them, every id positive.
  static bool IsSafeTree(const TreeSnapshot& tree);
  static constexpr int kMaxDepth = 256;
  // UIDs are decimal texts: a shorter one is smaller.
  static bool UidLess(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
  // Where a part starts in its file: parts before the last have the same size.
  static long long PartOffset(const FileInfo& part);
};
