#pragma once

#include <memory>
#include <string>
#include <thread>

#include "service/Disk.h"

class MountFs;

// The window's disk shown as a folder (~/Velquor): one account's at a time, served on a
// thread of its own until another is mounted or the window goes.
class FolderMount {
 public:
  FolderMount();
  ~FolderMount();
  FolderMount(const FolderMount&) = delete;
  FolderMount& operator=(const FolderMount&) = delete;

  // Mounts the disk of `engine` at `folder` (made when missing), in place of the one mounted
  // before; false with `error` when the kernel refused.
  bool Mount(const Disk::Handle& engine, const std::string& folder, std::string& error);
  void Unmount();
  // The account whose disk is mounted, empty when none is.
  const std::string& user() const { return user_; }
  const std::string& folder() const { return folder_; }

 private:
  Disk::Handle engine_;
  std::unique_ptr<MountFs> mount_;
  std::thread serving_;
  std::string user_;
  std::string folder_;
};
