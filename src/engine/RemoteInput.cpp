/*
 * Stateless checks on names, digests, part numbers and folder tables. The name checks build on one
 * another, from IsSafeName for a single component up to IsSafeTree, which walks a whole table and
 * its marks. IsSafePart relies on PartOffset, the same arithmetic that places a part's bytes in
 * the local file.
 */
#include "engine/RemoteInput.h"

#include <algorithm>

#include "app/LocalName.h"

bool RemoteInput::IsSafeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Unsigned, because bytes of UTF-8 text above 0x7F could be negative as plain char and fail the
  // control character test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool RemoteInput::IsSafeLocalName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool RemoteInput::IsStorableName(const std::string& name) {
  return IsSafeName(name) && name.find('|') == std::string::npos && name.size() <= kMaxNameBytes &&
         LocalName::IsUtf8(name);
}

bool RemoteInput::IsSafeFullName(const std::string& full_name) {
  if (full_name.empty() || full_name.front() != '\\' || full_name.back() != '\\') return false;
  // The closing backslash guarantees that find succeeds. "\a\b\" yields "a" and "b"; "\" alone
  // skips the loop and passes; a doubled backslash yields an empty component and fails.
  size_t start = 1;
  while (start < full_name.size()) {
    size_t end = full_name.find('\\', start);
    if (!IsSafeName(full_name.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool RemoteInput::IsDigestText(const std::string& md5) {
  if (md5.size() < 16 || md5.size() > 32) return false;
  for (char c : md5) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A part before the last knows the common size as its own. The last may be shorter, so the common
// size comes from what precedes it: with total_size 25, three parts and a last size of 5, (25 - 5)
// / 2 * 2 = 20. A single part starts at 0, which also avoids dividing by zero.
long long RemoteInput::PartOffset(const FileInfo& part) {
  if (part.part < part.total_part) return static_cast<long long>(part.part - 1) * part.size;
  if (part.total_part < 2) return 0;
  return static_cast<long long>(part.total_size - part.size) / (part.total_part - 1) *
         (part.part - 1);
}

bool RemoteInput::IsSafePart(const FileInfo& part) {
  if (part.part < 1 || part.part > part.total_part || part.size < 0 || part.size > kMaxPartBytes ||
      part.total_size < part.size || part.total_size > kMaxFileSize || part.file_id < 1)
    return false;
  return PartOffset(part) + part.size <= part.total_size;
}

bool RemoteInput::IsSafeTree(const TreeSnapshot& tree) {
  auto root = tree.folders.find(kRootFolderId);
  if (root == tree.folders.end() || root->second.full_name != "\\" || root->second.name != "\\")
    return false;
  for (const auto& [id, folder] : tree.folders) {
    if (id == kRootFolderId) continue;
    if (id < 1 || !IsSafeName(folder.name) || folder.name.size() > kMaxNameBytes ||
        !IsSafeFullName(folder.full_name))
      return false;
    // A path of n names has n + 1 backslashes: "\a\b\" has three for a depth of two.
    if (std::count(folder.full_name.begin(), folder.full_name.end(), '\\') > kMaxDepth + 1)
      return false;
  }
  for (const auto& [id, file] : tree.files) {
    if (id < 1 || !IsSafeName(file.file_name) || file.file_name.size() > kMaxNameBytes)
      return false;
  }
  if (!AreSafeMarks(tree.folder_marks) || !AreSafeMarks(tree.file_marks)) return false;
  for (const auto& [origin, announcement] : tree.uploads)
    for (const UploadNotice& file : announcement.files)
      if (file.content.size() > kMaxContent) return false;
  return true;
}

bool RemoteInput::AreSafeMarks(const std::map<int, ItemMark>& marks) {
  // Room for kMaxDepth + 1 names of full length, each with a separator, and one leading backslash.
  constexpr size_t kMaxPath = (kMaxNameBytes + 1) * (kMaxDepth + 1) + 1;
  return std::all_of(marks.begin(), marks.end(), [](const auto& entry) {
    const ItemMark& mark = entry.second;
    return mark.stamp.clock <= kMaxStamp && mark.deleted_from.clock <= kMaxStamp &&
           mark.name.size() <= kMaxNameBytes && mark.path.size() <= kMaxPath &&
           mark.content.size() <= kMaxContent;
  });
}
