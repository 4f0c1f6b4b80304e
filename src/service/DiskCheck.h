#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/Records.h"

class CatalogStore;

// Compares what the catalog says of every file on the disk with what the last look at the
// mailbox found: each part present once, the parts' sizes adding up to the file and fitting
// their offsets. Files still uploading or deleted are left out.
class DiskCheck {
 public:
  struct Problem {
    std::string path;  // disk path of the file
    std::string text;
  };
  struct CheckedFile {
    std::string path;
    FileInfo first;  // its first part row
  };

  // False when the catalog could not be read.
  bool Run(CatalogStore& store);
  const std::vector<Problem>& problems() const { return problems_; }
  // The files whose parts were all found (the ones a deep check can fetch).
  const std::vector<CheckedFile>& complete() const { return complete_; }
  size_t files() const { return files_; }

 private:
  void CheckFile(const std::string& path, const std::vector<FileInfo>& rows);
  void Report(const std::string& path, const std::string& text);

  std::vector<Problem> problems_;
  std::vector<CheckedFile> complete_;
  size_t files_ = 0;
  std::map<std::string, int> copies_;  // live parts by file id, part, digest and size
  std::set<std::string> live_;         // UIDs the index holds as parts
};
