#define FUSE_USE_VERSION 31
#include "mount/MountFs.h"

#include <fcntl.h>
#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "app/LocalName.h"
#include "app/Logger.h"
#include "service/DiskEngine.h"
#include "service/DiskService.h"

namespace {

// How long the kernel may keep an entry or attributes: changes made elsewhere show within it.
constexpr double kKernelCacheSeconds = 1.0;
// The quota is asked of the server at most this often.
constexpr int64_t kQuotaSeconds = 60;

MountFs& Self() { return *static_cast<MountFs*>(fuse_get_context()->private_data); }

void* Init(fuse_conn_info* /*connection*/, fuse_config* config) {
  config->entry_timeout = kKernelCacheSeconds;
  config->attr_timeout = kKernelCacheSeconds;
  config->negative_timeout = kKernelCacheSeconds;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* info, fuse_file_info* /*file*/) {
  return Self().GetAttr(path, info);
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
            fuse_file_info* /*file*/, fuse_readdir_flags /*flags*/) {
  return Self().ReadDir(path, [&](const char* name, const struct stat* info) {
    return fill(buffer, name, info, 0, static_cast<fuse_fill_dir_flags>(0)) == 0;
  });
}

int Open(const char* path, fuse_file_info* file) {
  uint64_t handle = 0;
  const int opened = Self().Open(path, file->flags, handle);
  file->fh = handle;
  return opened;
}

int Read(const char* /*path*/, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  return Self().Read(file->fh, buffer, size, offset);
}

int Release(const char* /*path*/, fuse_file_info* file) { return Self().Release(file->fh); }

int StatFs(const char* /*path*/, struct statvfs* info) { return Self().StatFs(info); }

// Every change of a read-only mount.
int RefusePath(const char*) { return -EROFS; }
int RefuseMode(const char*, mode_t) { return -EROFS; }
int RefuseTwo(const char*, const char*) { return -EROFS; }
int RefuseRename(const char*, const char*, unsigned) { return -EROFS; }
int RefuseCreate(const char*, mode_t, fuse_file_info*) { return -EROFS; }
int RefuseWrite(const char*, const char*, size_t, off_t, fuse_file_info*) { return -EROFS; }
int RefuseTruncate(const char*, off_t, fuse_file_info*) { return -EROFS; }
int RefuseChmod(const char*, mode_t, fuse_file_info*) { return -EROFS; }
int RefuseChown(const char*, uid_t, gid_t, fuse_file_info*) { return -EROFS; }
int RefuseTimes(const char*, const struct timespec[2], fuse_file_info*) { return -EROFS; }

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.release = Release;
  ops.statfs = StatFs;
  ops.mkdir = RefuseMode;
  ops.unlink = RefusePath;
  ops.rmdir = RefusePath;
  ops.symlink = RefuseTwo;
  ops.link = RefuseTwo;
  ops.rename = RefuseRename;
  ops.create = RefuseCreate;
  ops.write = RefuseWrite;
  ops.truncate = RefuseTruncate;
  ops.chmod = RefuseChmod;
  ops.chown = RefuseChown;
  ops.utimens = RefuseTimes;
  return ops;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MountFs::MountFs(DiskEngine& disk, const Options& options)
    : disk_(disk),
      options_(options),
      cache_(options.cache_dir, options.cache_max),
      reader_(disk, cache_) {}

MountFs::~MountFs() {
  if (fuse_ == nullptr) return;
  Unmount();
  fuse_destroy(fuse_);
}

std::string MountFs::DiskPath(const char* path) {
  std::string disk;
  for (const char* at = path; *at != '\0';) {
    const char* end = strchr(at, '/');
    if (end == nullptr) end = at + strlen(at);
    if (end > at) disk += "\\" + LocalName::ToDisk(std::string(at, end));
    at = *end == '\0' ? end : end + 1;
  }
  return disk.empty() ? "\\" : disk;
}

bool MountFs::Mount(std::string& error) {
  const fuse_operations ops = Operations();
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  const bool made = fuse_opt_add_arg(&args, "velquor") == 0 && fuse_opt_add_arg(&args, "-o") == 0 &&
                    fuse_opt_add_arg(&args, "fsname=velquor,subtype=velquor,ro") == 0;
  if (made) fuse_ = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (fuse_ == nullptr) {
    error = "the FUSE session could not be made";
    return false;
  }
  if (fuse_mount(fuse_, options_.mountpoint.c_str()) != 0) {
    error = "the kernel refused to mount " + options_.mountpoint +
            " (is it an empty folder you own, and is /dev/fuse there?)";
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return false;
  }
  mounted_ = true;
  return true;
}

int MountFs::Serve(bool signals) {
  fuse_session* session = fuse_get_session(fuse_);
  if (signals && fuse_set_signal_handlers(session) != 0) return -1;
  const int served = fuse_loop_mt(fuse_, 0);
  if (signals) fuse_remove_signal_handlers(session);
  Unmount();
  return served;
}

void MountFs::Unmount() {
  std::lock_guard<std::mutex> guard(mount_lock_);
  if (!mounted_) return;
  mounted_ = false;
  fuse_exit(fuse_);
  fuse_unmount(fuse_);
}

void MountFs::FillFile(const FileEntry& entry, struct stat* info) const {
  info->st_mode = S_IFREG | 0644;
  info->st_nlink = 1;
  info->st_size = static_cast<off_t>(entry.size);
  info->st_blocks = static_cast<blkcnt_t>((entry.size + 511) / 512);
  info->st_blksize = 4096;
  info->st_mtime = info->st_ctime = info->st_atime = static_cast<time_t>(entry.time);
  info->st_uid = getuid();
  info->st_gid = getgid();
}

void MountFs::FillFolder(int64_t time, struct stat* info) const {
  info->st_mode = S_IFDIR | 0755;
  info->st_nlink = 2;
  info->st_mtime = info->st_ctime = info->st_atime = static_cast<time_t>(time);
  info->st_uid = getuid();
  info->st_gid = getgid();
}

int MountFs::GetAttr(const char* path, struct stat* info) {
  memset(info, 0, sizeof *info);
  const std::string disk = DiskPath(path);
  if (disk == "\\") {
    FillFolder(0, info);
    return 0;
  }
  FileEntry entry;
  if (!disk_.GetItem(disk, entry)) return -ENOENT;
  if (entry.kind == 2)
    FillFolder(entry.time, info);
  else
    FillFile(entry, info);
  return 0;
}

int MountFs::ReadDir(const char* path, const Add& add) {
  const std::string disk = DiskPath(path);
  const std::string full_name = disk == "\\" ? disk : disk + "\\";
  if (disk != "\\" && !disk_.FolderExists(disk)) return -ENOENT;
  FolderItems items;
  disk_.ListFolder(full_name, items);
  if (!add(".", nullptr) || !add("..", nullptr)) return 0;
  for (const auto& [name, entry] : items) {
    struct stat info {};
    if (entry.kind == 2)
      FillFolder(entry.time, &info);
    else
      FillFile(entry, &info);
    if (!add(LocalName::ToLocal(name).c_str(), &info)) break;
  }
  return 0;
}

int MountFs::Open(const char* path, int flags, uint64_t& handle) {
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0) return -EROFS;
  auto file = std::make_unique<DiskReader::OpenFile>();
  const int opened = reader_.Open(DiskPath(path), *file);
  if (opened != 0) return opened;
  handle = reinterpret_cast<uint64_t>(file.release());
  return 0;
}

int MountFs::Read(uint64_t handle, char* buffer, size_t size, off_t offset) {
  const auto* file = reinterpret_cast<const DiskReader::OpenFile*>(handle);
  return static_cast<int>(reader_.Read(*file, buffer, size, offset));
}

int MountFs::Release(uint64_t handle) {
  delete reinterpret_cast<DiskReader::OpenFile*>(handle);
  return 0;
}

int MountFs::StatFs(struct statvfs* info) {
  memset(info, 0, sizeof *info);
  {
    std::lock_guard<std::mutex> guard(quota_lock_);
    if (quota_at_ == 0 || NowSeconds() - quota_at_ >= kQuotaSeconds) {
      long long used = 0, limit = 0;
      if (DiskService(disk_, nullptr).Quota(used, limit).ok()) {
        used_kib_ = used;
        limit_kib_ = limit;
      }
      quota_at_ = NowSeconds();
    }
  }
  constexpr unsigned long kBlock = 4096;
  // A mailbox without a quota is shown with a petabyte free.
  const unsigned long long limit =
      limit_kib_ > 0 ? static_cast<unsigned long long>(limit_kib_) : (1ULL << 40);
  const unsigned long long used = static_cast<unsigned long long>(used_kib_);
  info->f_bsize = info->f_frsize = kBlock;
  info->f_blocks = limit * 1024 / kBlock;
  info->f_bfree = info->f_bavail = (limit > used ? limit - used : 0) * 1024 / kBlock;
  info->f_namemax = 255;
  return 0;
}
