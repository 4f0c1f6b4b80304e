#pragma once

#include <map>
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
  // A name the folder table can carry: a safe name without "|", valid UTF-8 (it travels in
  // another encoding and must come back the same), at most kMaxNameBytes long.
  static bool IsStorableName(const std::string& name);
  // "\" or "\a\b\" made of safe names.
  static bool IsSafeFullName(const std::string& full_name);
  // 16 to 32 lower-case hexadecimal digits.
  static bool IsDigestText(const std::string& md5);
  // A part's numbers fit together: 1 <= part <= total_part, 0 <= size <= total_size, and the
  // part lies inside the file.
  static bool IsSafePart(const FileInfo& part);
  // A folder table's tree: the root is "\\", every other name one safe component of at most
  // kMaxNameBytes, every full name a chain of at most kMaxDepth of them, every id positive; its
  // marks' fields as bounded, and no stamp above kMaxStamp (a table that would make every later
  // change take a stamp no reader accepts is hostile).
  static bool IsSafeTree(const TreeSnapshot& tree);
  static constexpr int kMaxDepth = 256;
  static constexpr size_t kMaxNameBytes = 1024;
  // Far above what counting changes reaches, far below the largest number a mark may carry.
  static constexpr long long kMaxStamp = 1LL << 40;
  // A file's "md5:size" as marks and announcements carry it.
  static constexpr size_t kMaxContent = 64;
  // UIDs are decimal texts: a shorter one is smaller.
  static bool UidLess(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
  // Where a part starts in its file: parts before the last have the same size.
  static long long PartOffset(const FileInfo& part);

 private:
  static bool AreSafeMarks(const std::map<int, ItemMark>& marks);
};
