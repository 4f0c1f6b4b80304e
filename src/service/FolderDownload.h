#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class DiskEngine;

// The download of a remote folder laid out under a local folder: the local folders to make
// (empty ones too) and each file with the local folder it goes into. Both front ends plan with
// it; where the folder lands and what happens to an older copy is theirs.
struct FolderDownload {
  std::vector<std::string> folders;                        // parents before children
  std::vector<int64_t> folder_times;                       // each folder's time on the disk
  std::vector<std::pair<std::string, std::string>> files;  // disk path, local folder

  // Plans `remote` (a disk path, "\" for the whole disk) into `local` (the folder that takes
  // what `remote` holds).
  static FolderDownload Plan(const DiskEngine& disk, const std::string& remote,
                             const std::string& local);
  // Gives each folder its time on the disk, deepest first (a folder's time changes with what is
  // written into it: call once its files are written). The first local path that failed, or "".
  std::string SetFolderTimes() const;
};
