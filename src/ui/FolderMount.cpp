#include "ui/FolderMount.h"

#include <sys/stat.h>

#include "app/Paths.h"
#include "mount/MountFs.h"
#include "service/DiskEngine.h"

FolderMount::FolderMount() = default;

FolderMount::~FolderMount() { Unmount(); }

bool FolderMount::Mount(const Disk::Handle& engine, const std::string& folder, std::string& error) {
  Unmount();
  CreateDirectoryTree(folder);
  const ProgramHome& home = engine->home();
  mkdir((home.data_root + "/cache").c_str(), 0700);
  MountFs::Options options;
  options.mountpoint = folder;
  options.cache_dir = home.data_root + "/cache/" + std::to_string(engine->account().id);
  auto mount = std::make_unique<MountFs>(*engine, options);
  if (!mount->Mount(error)) return false;
  engine_ = engine;
  mount_ = std::move(mount);
  user_ = engine->account().user;
  folder_ = folder;
  serving_ = std::thread([served = mount_.get()] { served->Serve(false); });
  return true;
}

void FolderMount::Unmount() {
  if (mount_ == nullptr) return;
  mount_->Unmount();
  if (serving_.joinable()) serving_.join();
  mount_.reset();
  engine_.reset();
  user_.clear();
  folder_.clear();
}
