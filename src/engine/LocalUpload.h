#pragma once

#include <string>

class SyncEngine;

// What both front ends do to put local files on the disk: a file is staged (StagedSource: a
// clone, a copy or a reference to the file itself) and then added; a folder is made and filled
// the same way. Staging that fails leaves nothing behind, so a stale copy is never sent under
// the name.
class LocalUpload {
 public:
  explicit LocalUpload(SyncEngine& engine) : engine_(engine) {}

  // False with error() set; nothing of the file is staged or queued then.
  [[nodiscard]] bool AddFile(const std::string& local, const std::string& disk_path);
  // Makes the folder (unless it is there) and adds everything below `local`; stops at the first
  // item that fails, with error().
  [[nodiscard]] bool AddFolder(const std::string& local, const std::string& disk_path);
  const std::string& error() const { return error_; }
  // Copies files into the program home first whatever the setting "staged_copy" says.
  bool copy = false;

 private:
  bool Failed(const std::string& what, const std::string& why);

  SyncEngine& engine_;
  std::string error_;
};
