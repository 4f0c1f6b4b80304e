#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "catalog/Records.h"

// The disk's tree as the front ends read it: the items of one folder by name, and every folder
// by its full name ("\", "\a\", "\a\b\").
using FolderItems = std::map<std::string, FileEntry>;
using TreeFolders = std::map<std::string, FolderItems>;

// A file in the disk's trash.
struct TrashEntry {
  int file_id = 0;
  std::string path;  // disk path the file had
  int64_t deleted_at = 0;
  int64_t size = 0;
  std::string content;  // "md5:size"
};
