// Feeds arbitrary bytes to the folder-table reader, as a whole message and as the table text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "message/FolderTable.h"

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
  return 0;
}
