#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "service/DiskReader.h"
#include "service/PartCache.h"

class DiskEngine;
struct fuse;

// The disk as a folder through FUSE: listings and attributes come from the engine's tree,
// reads fetch the parts that hold the range (DiskReader). This mount shows the disk read-only:
// every change is refused with EROFS.
class MountFs {
 public:
  struct Options {
    std::string mountpoint;
    std::string cache_dir;
    int64_t cache_max = int64_t{1} << 30;
    bool read_only = true;
  };

  MountFs(DiskEngine& disk, const Options& options);
  ~MountFs();
  MountFs(const MountFs&) = delete;
  MountFs& operator=(const MountFs&) = delete;

  // Mounts; false (with `error`) when the kernel refused. Serve then answers until Unmount,
  // a signal (when `signals`), or `fusermount3 -u`.
  bool Mount(std::string& error);
  int Serve(bool signals);
  // Ends Serve from another thread and takes the mount away.
  void Unmount();

  // "/a/b" -> "\a\b", each name as the disk stores it; "/" -> "\".
  static std::string DiskPath(const char* path);

  const PartCache& cache() const { return cache_; }

  // The FUSE operations, on the disk.
  int GetAttr(const char* path, struct stat* info);
  // `add` takes each name with its attributes; false when the listing is full.
  using Add = std::function<bool(const char* name, const struct stat* info)>;
  int ReadDir(const char* path, const Add& add);
  int Open(const char* path, int flags, uint64_t& handle);
  int Read(uint64_t handle, char* buffer, size_t size, off_t offset);
  int Release(uint64_t handle);
  int StatFs(struct statvfs* info);

 private:
  void FillFile(const FileEntry& entry, struct stat* info) const;
  void FillFolder(int64_t time, struct stat* info) const;

  DiskEngine& disk_;
  Options options_;
  PartCache cache_;
  DiskReader reader_;
  struct fuse* fuse_ = nullptr;
  std::mutex mount_lock_;
  bool mounted_ = false;
  std::mutex quota_lock_;
  int64_t quota_at_ = 0;
  long long used_kib_ = 0, limit_kib_ = 0;
};
