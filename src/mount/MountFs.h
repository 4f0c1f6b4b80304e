#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mount/StagedWrites.h"
#include "service/DiskReader.h"
#include "service/PartCache.h"

class DiskEngine;
struct fuse;

// The disk as a folder through FUSE. Listings and attributes come from the engine's tree and
// the files being written; reads fetch the parts that hold the range (DiskReader); a file
// written is staged here and handed to the disk once it is closed (StagedWrites). Unlinked
// and replaced files go to the trash. A read-only mount refuses every change with EROFS.
class MountFs {
 public:
  struct Options {
    std::string mountpoint;
    std::string cache_dir;
    int64_t cache_max = int64_t{1} << 30;
    bool read_only = false;
    int timeout_ms = 30000;  // a read the server does not answer within it fails (EIO)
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
  // Files written through the mount that the disk refused when it ended (they wait, listed,
  // for the next mount).
  const std::vector<std::string>& not_handed() const { return not_handed_; }

  // "/a/b" -> "\a\b", each name as the disk stores it; "/" -> "\".
  static std::string DiskPath(const char* path);

  const PartCache& cache() const { return cache_; }
  bool read_only() const { return options_.read_only; }

  // The FUSE operations; each returns 0 (or a count) or a negative errno.
  using Add = std::function<bool(const char* name, const struct stat* info)>;
  int GetAttr(const char* path, struct stat* info);
  int ReadDir(const char* path, const Add& add);
  int Open(const char* path, int flags, uint64_t& handle);
  int Create(const char* path, uint64_t& handle);
  int Read(uint64_t handle, char* buffer, size_t size, off_t offset);
  int Write(uint64_t handle, const char* buffer, size_t size, off_t offset);
  int Truncate(const char* path, off_t size, const uint64_t* handle);
  int Flush(uint64_t handle);
  int Release(uint64_t handle);
  int Unlink(const char* path);
  int MakeFolder(const char* path);
  int RemoveFolder(const char* path);
  int Rename(const char* from, const char* to, unsigned flags);
  int SetTimes(const char* path, const struct timespec times[2]);
  int StatFs(struct statvfs* info);

 private:
  struct OpenHandle {
    DiskReader::OpenFile read;
    StagedWrites::Handle staged;  // set while it is written here
    // Where the last read ended and how many bytes were read in order up to there: a reader
    // that goes on in order has the next parts fetched ahead.
    std::atomic<int64_t> next{-1};
    std::atomic<int64_t> in_order{0};
  };
  // Bytes read in order before the next parts are fetched ahead: more than the kernel reads
  // ahead by itself for one small read.
  static constexpr int64_t kAheadAfter = int64_t{1} << 20;
  void FillFile(int64_t size, int64_t time, struct stat* info) const;
  void FillFolder(int64_t time, struct stat* info) const;
  // The kind of the item (1 file, 2 folder, -1 none), the files being written counted.
  int KindOf(const std::string& disk_path);
  // Why the engine refused the calling thread's last change, as an errno.
  static int RefusalErrno();
  // A new item may be made at `path` (`disk_path` on the disk): its name fits a folder here,
  // its folder is there, its name storable, the mailbox not full.
  int MayMake(const char* path, const std::string& disk_path);
  int MoveUploading(const std::string& source, const std::string& target);
  // The stored file staged for change with its bytes (none when `empty`).
  StagedWrites::Handle StageStored(const std::string& disk_path, bool empty);
  // Handles live until their release; those the kernel never released (the mount ended first)
  // go with the mount.
  uint64_t Keep(std::unique_ptr<OpenHandle> open);
  std::unique_ptr<OpenHandle> Forget(uint64_t handle);

  DiskEngine& disk_;
  Options options_;
  PartCache cache_;
  DiskReader reader_;
  StagedWrites writes_;
  std::mutex handles_lock_;
  std::map<uint64_t, std::unique_ptr<OpenHandle>> handles_;
  struct fuse* fuse_ = nullptr;
  std::mutex mount_lock_;
  bool mounted_ = false;
  std::vector<std::string> not_handed_;
  std::mutex quota_lock_;
  int64_t quota_at_ = 0;
  long long used_kib_ = 0, limit_kib_ = 0;
};
