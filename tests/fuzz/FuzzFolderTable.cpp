// Feeds arbitrary bytes to the folder-table reader, as a whole message, as the table text and as
// the text of a change.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/RemoteInput.h"
#include "engine/TableMerge.h"
#include "message/FolderTable.h"
#include "message/TreeDelta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<FolderInfo> folders;
  std::vector<FileNameInfo> files;
  FileInfo meta;
  FolderTable::ParseFolderTable(text, folders, files, meta);
  folders.clear();
  files.clear();
  FolderTable::ParseText(text, folders, files);
  if (folders.size() + files.size() > size) __builtin_trap();
  // A change read whole or not at all, and applied to any tree without harm.
  TreeDelta delta;
  FolderTable::ParseChange(text, delta, meta);
  delta = TreeDelta{};
  if (TreeDelta::Parse(text, delta)) {
    if (delta.size() > size) __builtin_trap();
    TreeSnapshot applied;
    delta.ApplyTo(applied);
  } else if (!delta.empty()) {
    __builtin_trap();
  }
  // A table with hostile marks merges into a small local tree without harm.
  TreeSnapshot remote;
  if (!FolderTable::ParseSnapshot(text, remote) || !RemoteInput::IsSafeTree(remote)) return 0;
  TreeSnapshot local;
  local.folders[kRootFolderId] = FolderInfo{"\\", kRootFolderId, 0, "\\", 0};
  local.folders[5] = FolderInfo{"d", 5, kRootFolderId, "\\d\\", 0};
  local.files[7] = FileNameInfo{"a.txt", 7, 5};
  TableMerge merge;
  merge.now = 1800000000;
  merge.forget_after = 86400;
  merge.content_of = [](int) { return std::string("ab:1"); };
  merge.Merge(&remote, local, remote);
  merge.Merge(nullptr, local, remote);
  if (merge.result.folders.count(kRootFolderId) == 0) __builtin_trap();
  return 0;
}
