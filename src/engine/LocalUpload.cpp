/*
 * Queues local files and folders for upload to the disk. Each file is first staged under a fresh
 * name, then entered in the engine under its disk path; folders are walked recursively. The first
 * failure stops the walk and leaves its reason in error_, while what was added before it stays.
 */
#include "engine/LocalUpload.h"

#include <filesystem>

#include "catalog/CatalogStore.h"
#include "engine/RemoteInput.h"
#include "engine/StagedSource.h"
#include "engine/SyncEngine.h"

namespace fs = std::filesystem;

bool LocalUpload::Failed(const std::string& what, const std::string& why) {
  error_ = what + ": " + why;
  return false;
}

bool LocalUpload::AddFile(const std::string& local, const std::string& disk_path) {
  const std::string staged = engine_.NewStagingPath();
  const bool copy_wanted =
      copy ||
      CatalogStore(0, nullptr, engine_.home()).GetIntSetting(StagedSource::kCopySetting, 0) != 0;
  StagedSource::Mode mode;
  std::string why;
  if (!StagedSource::Stage(local, staged, copy_wanted, mode, why)) {
    error_ = why;
    return false;
  }
  std::error_code error;
  if (engine_.AddFile(disk_path, staged)) return true;
  // The engine did not take the file, so its staged copy or link is removed here.
  fs::remove(staged, error);
  return Failed(disk_path, engine_.ItemExists(disk_path) ? "the name is taken on the disk"
                                                         : "the catalog refused the file");
}

bool LocalUpload::AddFolder(const std::string& local, const std::string& disk_path) {
  // A folder already on the disk is reused, and the local content is added to it.
  if (!engine_.FolderExists(disk_path) && !engine_.AddFolder(disk_path))
    return Failed(disk_path, engine_.ItemExists(disk_path) ? "the name is taken on the disk"
                                                           : "the catalog refused the folder");
  std::error_code error;
  for (fs::directory_iterator it(local, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!RemoteInput::IsStorableName(name))
      return Failed(it->path().string(),
                    "a name on the disk cannot hold \\, | or control characters");
    const std::string child = disk_path + "\\" + name;
    // A separate error code keeps a failed type check from ending the loop as a listing error;
    // such an entry goes to AddFile.
    std::error_code kind_error;
    const bool ok = it->is_directory(kind_error) ? AddFolder(it->path().string(), child)
                                                 : AddFile(it->path().string(), child);
    if (!ok) return false;
  }
  // A failed increment also ends the loop, so only this check tells a broken listing from a
  // finished one.
  if (error) return Failed(local, error.message());
  return true;
}
