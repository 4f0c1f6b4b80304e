// Serves a disk as a mounted folder through FUSE. Free functions take the kernel's requests, find
// the MountFs in the session's private data and pass them on. Reads of stored files go through the
// reader and its cache; changed contents go to local staged files, which lookups ask before the
// disk. An open file is an OpenHandle, known to the kernel by its address from Open or Create
// until Release. Mount has to succeed before Serve, and Unmount ends the session, then hands over
// what is staged. The version below must be defined before fuse.h, which chooses its interface by
// it.
#define FUSE_USE_VERSION 31
#include "mount/MountFs.h"

#include <fcntl.h>
#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/LocalName.h"
#include "app/Logger.h"
#include "service/DiskEngine.h"
#include "service/DiskService.h"

namespace {

// How long the kernel may keep an entry or attributes: changes made elsewhere show within it.
constexpr double kKernelCacheSeconds = 1.0;
// The quota is asked of the server at most this often.
constexpr int64_t kQuotaSeconds = 60;

// Valid only while a FUSE request is being answered: the context belongs to the request's thread.
MountFs& Self() { return *static_cast<MountFs*>(fuse_get_context()->private_data); }

void* Init(fuse_conn_info* /*connection*/, fuse_config* config) {
  config->entry_timeout = kKernelCacheSeconds;
  config->attr_timeout = kKernelCacheSeconds;
  // Absent names are remembered too, so a file made elsewhere may stay unseen for that second.
  config->negative_timeout = kKernelCacheSeconds;
  // What init returns becomes the private data of later requests; returning null here would break
  // Self().
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* info, fuse_file_info* /*file*/) {
  return Self().GetAttr(path, info);
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
            fuse_file_info* /*file*/, fuse_readdir_flags /*flags*/) {
  // Passing 0 as the entry's offset tells libfuse that the whole folder is listed in one call, so
  // the offset asked for is not needed. A nonzero answer from `fill` means it takes no more, and
  // the listing stops.
  return Self().ReadDir(path, [&](const char* name, const struct stat* info) {
    return fill(buffer, name, info, 0, static_cast<fuse_fill_dir_flags>(0)) == 0;
  });
}

int Open(const char* path, fuse_file_info* file) {
  uint64_t handle = 0;
  const int opened = Self().Open(path, file->flags, handle);
  // Set on failure too, where it is of no use: no release follows a failed open.
  file->fh = handle;
  return opened;
}

int Create(const char* path, mode_t /*mode*/, fuse_file_info* file) {
  uint64_t handle = 0;
  const int made = Self().Create(path, handle);
  file->fh = handle;
  return made;
}

int Read(const char* /*path*/, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
  return Self().Read(file->fh, buffer, size, offset);
}

int Write(const char* /*path*/, const char* buffer, size_t size, off_t offset,
          fuse_file_info* file) {
  return Self().Write(file->fh, buffer, size, offset);
}

int Truncate(const char* path, off_t size, fuse_file_info* file) {
  // The kernel gives no file for a truncate by path; MountFs::Truncate then finds or stages the
  // file itself.
  return Self().Truncate(path, size, file != nullptr ? &file->fh : nullptr);
}

int Flush(const char* /*path*/, fuse_file_info* file) { return Self().Flush(file->fh); }
int Release(const char* /*path*/, fuse_file_info* file) { return Self().Release(file->fh); }
int Unlink(const char* path) { return Self().Unlink(path); }
int MakeFolder(const char* path, mode_t /*mode*/) { return Self().MakeFolder(path); }
int RemoveFolder(const char* path) { return Self().RemoveFolder(path); }
int Rename(const char* from, const char* to, unsigned flags) {
  return Self().Rename(from, to, flags);
}
int SetTimes(const char* path, const struct timespec times[2], fuse_file_info* /*file*/) {
  return Self().SetTimes(path, times);
}
int StatFs(const char* /*path*/, struct statvfs* info) { return Self().StatFs(info); }

// Modes and owners are the mount's own: programs that copy them (cp -p, rsync -a) go on.
int KeepMode(const char* path, mode_t /*mode*/, fuse_file_info* /*file*/) {
  // Asked only for the result: a missing path gives its error, a present one succeeds with nothing
  // changed.
  struct stat info {};
  return Self().GetAttr(path, &info);
}
int KeepOwner(const char* path, uid_t /*uid*/, gid_t /*gid*/, fuse_file_info* /*file*/) {
  struct stat info {};
  return Self().GetAttr(path, &info);
}
// EPERM is the usual answer of a file system that has no links.
int NoLinks(const char*, const char*) { return -EPERM; }

// A read-only mount answers reads only: the kernel refuses every change of an "ro" mount with
// EROFS before it reaches here.
fuse_operations ReadOnlyOperations() {
  // Callbacks left null are answered by libfuse itself.
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.release = Release;
  ops.statfs = StatFs;
  return ops;
}

fuse_operations Operations() {
  fuse_operations ops = ReadOnlyOperations();
  ops.create = Create;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.flush = Flush;
  ops.unlink = Unlink;
  ops.mkdir = MakeFolder;
  ops.rmdir = RemoveFolder;
  ops.rename = Rename;
  ops.utimens = SetTimes;
  ops.chmod = KeepMode;
  ops.chown = KeepOwner;
  ops.symlink = NoLinks;
  ops.link = NoLinks;
  return ops;
}

// What waits to be handed over is listed per mount folder: the window and a command line may
// mount the same disk in two places, and each hands over its own at its next start.
std::string JournalOf(const MountFs::Options& options) {
  // Resolving the path gives two spellings of one folder the same journal, as with "/mnt/a/../b"
  // and "/mnt/b". Where it cannot be resolved, the path is hashed as given.
  std::error_code error;
  const std::string folder = std::filesystem::weakly_canonical(options.mountpoint, error).string();
  // FNV-1a: the same name for the same folder in every run.
  uint64_t hash = 14695981039346656037ULL;
  // Without the cast a byte above 127 would be sign-extended where char is signed, and the hash
  // would differ between platforms.
  for (const char c : error ? options.mountpoint : folder)
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  char name[24];
  snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  return options.cache_dir + ".writes-" + name;
}

// For measuring intervals: the steady clock does not jump when the system time is set, but its
// value is no date.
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
      reader_(disk, cache_, 2, options.timeout_ms),
      writes_(disk, JournalOf(options)) {}

// Unmount comes first because it still uses the session; after Serve has unmounted it does
// nothing.
MountFs::~MountFs() {
  if (fuse_ == nullptr) return;
  Unmount();
  fuse_destroy(fuse_);
}

// Turns "/a//b/" into "\a\b", for names ToDisk leaves as they are: empty parts are skipped, so
// doubled and trailing slashes do not matter. The mount's root, "/", gives "\".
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
  // A read-only mount writes nothing, not even what an earlier run left to hand over.
  if (!options_.read_only) writes_.Start();
  // The table may be a local: fuse_new copies it.
  const fuse_operations ops = options_.read_only ? ReadOnlyOperations() : Operations();
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  const std::string mount_options =
      std::string("fsname=velquor,subtype=velquor") + (options_.read_only ? ",ro" : "");
  // The first argument stands in the place of a program's name; options start after it.
  const bool made = fuse_opt_add_arg(&args, "velquor") == 0 && fuse_opt_add_arg(&args, "-o") == 0 &&
                    fuse_opt_add_arg(&args, mount_options.c_str()) == 0;
  if (made) fuse_ = fuse_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (fuse_ == nullptr) {
    error = "the FUSE session could not be made";
    return false;
  }
  if (fuse_mount(fuse_, options_.mountpoint.c_str()) != 0) {
    error = "the kernel refused to mount " + options_.mountpoint +
            " (is it an empty folder you own, and is /dev/fuse there?)";
    // Cleared after being destroyed, so the destructor does not destroy it again.
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return false;
  }
  mounted_ = true;
  return true;
}

// Blocks until the session ends, by a signal, an unmount from outside or Unmount on another
// thread, then unmounts and hands over the staged writes before it returns. If the handlers cannot
// be set it returns at once, still mounted.
int MountFs::Serve(bool signals) {
  fuse_session* session = fuse_get_session(fuse_);
  if (signals && fuse_set_signal_handlers(session) != 0) return -1;
  const int served = fuse_loop_mt(fuse_, 0);
  // The handlers act on this session, so they are taken away before it is torn down.
  if (signals) fuse_remove_signal_handlers(session);
  Unmount();
  // Ended by the signal that asks it to end: the loop gives its number.
  return served == SIGINT || served == SIGTERM || served == SIGHUP ? 0 : served;
}

// The lock and the flag let one call per mount do the work, whether it comes from Serve, the
// destructor or another thread. A second caller waits until the staged writes have been flushed,
// since the lock is held to the end.
void MountFs::Unmount() {
  std::lock_guard<std::mutex> guard(mount_lock_);
  if (!mounted_) return;
  mounted_ = false;
  fuse_exit(fuse_);
  fuse_unmount(fuse_);
  // Programs hold nothing open any more: what they wrote goes to the disk now.
  not_handed_ = writes_.FlushAll();
}

void MountFs::FillFile(int64_t size, int64_t time, struct stat* info) const {
  info->st_mode = S_IFREG | (options_.read_only ? 0444 : 0644);
  info->st_nlink = 1;
  info->st_size = static_cast<off_t>(size);
  // st_blocks counts units of 512 bytes, rounded up: 1000 bytes give (1000 + 511) / 512 = 2.
  info->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
  info->st_blksize = 4096;
  info->st_mtime = info->st_ctime = info->st_atime = static_cast<time_t>(time);
  info->st_uid = getuid();
  info->st_gid = getgid();
}

void MountFs::FillFolder(int64_t time, struct stat* info) const {
  info->st_mode = S_IFDIR | (options_.read_only ? 0555 : 0755);
  info->st_nlink = 2;
  info->st_mtime = info->st_ctime = info->st_atime = static_cast<time_t>(time);
  info->st_uid = getuid();
  info->st_gid = getgid();
}

// Gives 2 for a folder, 1 for a file; callers take -1 as nothing there. A staged file counts as a
// file even before the disk has an item for it.
int MountFs::KindOf(const std::string& disk_path) {
  if (disk_path == "\\") return 2;
  if (writes_.Find(disk_path) != nullptr) return 1;
  return disk_.GetItemKind(disk_path);
}

// The refusal is read from DiskEngine and not passed in, so this is asked right after the call
// that failed. Reasons without an errno of their own become EIO.
int MountFs::RefusalErrno() {
  switch (DiskEngine::refusal()) {
    case DiskRefusal::kFileExists:
    case DiskRefusal::kFolderExists:
      return -EEXIST;
    case DiskRefusal::kUploading:
      return -EBUSY;
    case DiskRefusal::kBadName:
      return -EINVAL;
    case DiskRefusal::kTooDeep:
      return -ENAMETOOLONG;
    case DiskRefusal::kNotFound:
      return -ENOENT;
    case DiskRefusal::kNone:
    case DiskRefusal::kCatalog:
      break;
  }
  return -EIO;
}

// Tells whether a new item may be made at the path, 0 or a negative errno. `disk_path` comes from
// DiskPath, so it has a backslash to split at; the root itself is turned away by the callers
// beforehand.
int MountFs::MayMake(const char* path, const std::string& disk_path) {
  const char* name = strrchr(path, '/');
  // Measured on the local name in bytes, as the kernel's limit is, not on the disk's name.
  if (strlen(name == nullptr ? path : name + 1) > NAME_MAX) return -ENAMETOOLONG;
  const size_t slash = disk_path.rfind('\\');
  // "\a\b.txt" splits at 2 into "\a" and "b.txt"; "\b.txt" splits at 0, where the parent is the
  // root and not an empty string.
  const std::string folder = slash == 0 ? "\\" : disk_path.substr(0, slash);
  if (KindOf(folder) != 2) return -ENOENT;
  if (!DiskService::IsStorableName(disk_path.substr(slash + 1))) return -EINVAL;
  long long used = 0, limit = 0;
  // Checked last, so -ENOSPC tells the caller that all the other checks passed; Rename relies on
  // this.
  if (disk_.mailbox_full(used, limit)) return -ENOSPC;
  return 0;
}

// The address serves as the handle: it is unique while the object lives, and moving the pointer
// into the map does not change it. The map owns the object until Forget.
uint64_t MountFs::Keep(std::unique_ptr<OpenHandle> open) {
  const uint64_t handle = reinterpret_cast<uint64_t>(open.get());
  std::lock_guard<std::mutex> guard(handles_lock_);
  handles_[handle] = std::move(open);
  return handle;
}

// Hands ownership to the caller, so closing the file happens outside the lock. An unknown handle
// gives null.
std::unique_ptr<MountFs::OpenHandle> MountFs::Forget(uint64_t handle) {
  std::lock_guard<std::mutex> guard(handles_lock_);
  auto found = handles_.find(handle);
  if (found == handles_.end()) return nullptr;
  std::unique_ptr<OpenHandle> open = std::move(found->second);
  handles_.erase(found);
  return open;
}

// Makes a stored file writable by staging a local copy of it, filled by the function below through
// the reader. `empty` is for callers about to drop the contents, which need no old bytes. Null
// means it could not be staged; otherwise the caller has to close the handle or keep it in an
// OpenHandle.
StagedWrites::Handle MountFs::StageStored(const std::string& disk_path, bool empty) {
  return writes_.Stage(disk_path, empty, [&](int fd) {
    DiskReader::OpenFile file;
    if (reader_.Open(disk_path, file) != 0) return false;
    std::vector<char> block(1 << 20);
    for (int64_t at = 0; at < file.size;) {
      const long long got = reader_.Read(file, block.data(), block.size(), at);
      // A short read is fine, as `at` advances by what came. Nothing read before the full size is
      // a failure, or a file cut short would later replace the whole one.
      if (got <= 0 || pwrite(fd, block.data(), static_cast<size_t>(got), at) != got) {
        errno = EIO;
        return false;
      }
      at += got;
    }
    return true;
  });
}

int MountFs::GetAttr(const char* path, struct stat* info) {
  memset(info, 0, sizeof *info);
  const std::string disk = DiskPath(path);
  if (disk == "\\") {
    FillFolder(0, info);
    return 0;
  }
  // The staged file goes before the disk's record, which may be absent or describe the contents
  // before the change.
  if (const StagedWrites::Handle staged = writes_.Find(disk)) {
    struct stat local {};
    if (stat(staged->staged.c_str(), &local) != 0) return -EIO;
    FillFile(local.st_size, local.st_mtime, info);
    return 0;
  }
  FileEntry entry;
  if (!disk_.GetItem(disk, entry)) return -ENOENT;
  if (entry.kind == 2)
    FillFolder(entry.time, info);
  else
    FillFile(entry.size, entry.time, info);
  return 0;
}

int MountFs::ReadDir(const char* path, const Add& add) {
  const std::string disk = DiskPath(path);
  // The disk lists folders by a name that ends in a backslash; the root's already does.
  const std::string full_name = disk == "\\" ? disk : disk + "\\";
  if (KindOf(disk) != 2) return -ENOENT;
  FolderItems items;
  disk_.ListFolder(full_name, items);
  const std::map<std::string, StagedWrites::Handle> staged = writes_.In(full_name);
  // Staged files are laid over the stored ones, so a name that is both shows once. The zeros are
  // placeholders: size and time come from GetAttr below.
  for (const auto& [name, file] : staged) items[name] = FileEntry{name, 1, 0, 0, 0};
  if (!add(".", nullptr) || !add("..", nullptr)) return 0;
  for (const auto& [name, entry] : items) {
    struct stat info {};
    // A folder's time is in the listing. A file is asked for through GetAttr, which sees staged
    // files and takes a local path, so the disk name is turned back first.
    if (entry.kind == 2)
      FillFolder(entry.time, &info);
    else if (GetAttr(LocalName::PathToLocal(full_name + name).c_str(), &info) != 0)
      continue;  // gone meanwhile
    if (!add(LocalName::ToLocal(name).c_str(), &info)) break;
  }
  return 0;
}

int MountFs::Open(const char* path, int flags, uint64_t& handle) {
  const std::string disk = DiskPath(path);
  // O_TRUNC changes the file even when it is opened for reading, so it counts as writing.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
  if (writing && options_.read_only) return -EROFS;
  auto open = std::make_unique<OpenHandle>();
  // Tried for readers too, so that they see the bytes being written and not the stored ones.
  open->staged = writes_.Reopen(disk);
  if (open->staged != nullptr) {
    if ((flags & O_TRUNC) != 0) {
      if (ftruncate(open->staged->fd, 0) != 0) return -errno;
      writes_.Touch(open->staged);
    }
  } else if (!writing) {
    const int opened = reader_.Open(disk, open->read);
    if (opened != 0) return opened;
  } else {
    // Reached when nothing is staged at the path, so the disk alone is asked.
    const int kind = disk_.GetItemKind(disk);
    if (kind != 1) return kind == 2 ? -EISDIR : -ENOENT;
    // With O_TRUNC the file is staged empty, without its old contents.
    open->staged = StageStored(disk, (flags & O_TRUNC) != 0);
    if (open->staged == nullptr) return -EIO;
  }
  handle = Keep(std::move(open));
  return 0;
}

int MountFs::Create(const char* path, uint64_t& handle) {
  const std::string disk = DiskPath(path);
  if (options_.read_only) return -EROFS;
  // Only a folder stands in the way here; a file already at the path does not.
  if (KindOf(disk) == 2) return -EISDIR;
  const int may = MayMake(path, disk);
  if (may != 0) return may;
  auto open = std::make_unique<OpenHandle>();
  open->staged = writes_.Create(disk);
  if (open->staged == nullptr) return -errno;
  handle = Keep(std::move(open));
  return 0;
}

int MountFs::Read(uint64_t handle, char* buffer, size_t size, off_t offset) {
  // The handle is used without the lock or the map: the kernel sends Release after the last
  // request on an open file, so the object is still there.
  auto* open = reinterpret_cast<OpenHandle*>(handle);
  if (open->staged == nullptr) {
    const long long got = reader_.Read(open->read, buffer, size, offset);
    if (got <= 0) return static_cast<int>(got);
    // `next` is where a reader in order would go on. If it is 131072, a read of 131072 bytes there
    // matches, adds to `in_order` and moves `next` to 262144; a read at 0 after that starts the
    // count again at its own length. Exchanging it in one step matters because reads of one file
    // may come on several threads.
    const int64_t in_order = open->next.exchange(offset + got) == offset
                                 ? open->in_order += got
                                 : (open->in_order = got, got);
    // Reading ahead waits for a long enough run, so programs that jump about do not fetch data
    // they will not use.
    if (in_order >= kAheadAfter) reader_.ReadAhead(open->read, offset + got);
    return static_cast<int>(got);
  }
  const ssize_t got = pread(open->staged->fd, buffer, size, offset);
  return got < 0 ? -errno : static_cast<int>(got);
}

int MountFs::Write(uint64_t handle, const char* buffer, size_t size, off_t offset) {
  auto* open = reinterpret_cast<OpenHandle*>(handle);
  // A handle opened for reading a stored file has no staged file to write to.
  if (open->staged == nullptr) return -EBADF;
  const ssize_t put = pwrite(open->staged->fd, buffer, size, offset);
  if (put < 0) return -errno;
  writes_.Touch(open->staged);
  return static_cast<int>(put);
}

// The staged file comes from one of three places: the open handle, one already staged at the path,
// or a stored file staged now. A handle that reads a stored file has none and falls through to the
// other two.
int MountFs::Truncate(const char* path, off_t size, const uint64_t* handle) {
  if (options_.read_only) return -EROFS;
  const std::string disk = DiskPath(path);
  StagedWrites::Handle staged =
      handle != nullptr ? reinterpret_cast<OpenHandle*>(*handle)->staged : nullptr;
  const bool reopened = staged == nullptr && (staged = writes_.Reopen(disk)) != nullptr;
  const bool stored = staged == nullptr;
  if (stored) {
    const int kind = disk_.GetItemKind(disk);
    if (kind != 1) return kind == 2 ? -EISDIR : -ENOENT;
    // Cut to 0, the old contents are not needed.
    staged = StageStored(disk, size == 0);
    if (staged == nullptr) return -EIO;
  }
  const int truncated = ftruncate(staged->fd, size) == 0 ? 0 : -errno;
  writes_.Touch(staged);
  // A staged file taken by this call is closed here; one that belongs to the handle stays open
  // until its Release.
  if (reopened || stored) writes_.Close(staged);
  return truncated;
}

// Comes at each close of a descriptor, so more than once for a handle that was duplicated or
// inherited. It therefore only notes the flush and leaves closing to Release.
int MountFs::Flush(uint64_t handle) {
  const auto* open = reinterpret_cast<const OpenHandle*>(handle);
  if (open->staged != nullptr) writes_.Flushed(open->staged);
  return 0;
}

int MountFs::Release(uint64_t handle) {
  // Taken out of the map first; the object is freed on return, after its staged file is closed.
  const std::unique_ptr<OpenHandle> open = Forget(handle);
  if (open != nullptr && open->staged != nullptr) writes_.Close(open->staged);
  return 0;
}

int MountFs::Unlink(const char* path) {
  const std::string disk = DiskPath(path);
  // Noted before Drop takes it away: a new file that was only staged is unknown to the disk, and
  // deleting it must still succeed.
  const bool staged = writes_.Find(disk) != nullptr;
  writes_.Drop(disk);
  const int kind = disk_.GetItemKind(disk);
  if (kind == 2) return -EISDIR;
  if (kind != 1) return staged ? 0 : -ENOENT;
  return disk_.DeleteFile(disk) ? 0 : RefusalErrno();
}

int MountFs::MakeFolder(const char* path) {
  const std::string disk = DiskPath(path);
  if (KindOf(disk) != -1) return -EEXIST;
  const int may = MayMake(path, disk);
  if (may != 0) return may;
  return disk_.AddFolder(disk, static_cast<int64_t>(time(nullptr))) ? 0 : RefusalErrno();
}

int MountFs::RemoveFolder(const char* path) {
  const std::string disk = DiskPath(path);
  const int kind = KindOf(disk);
  if (kind != 2) return kind == 1 ? -ENOTDIR : -ENOENT;
  // The root passes the check for a folder, so it is refused on its own.
  if (disk == "\\") return -EBUSY;
  FolderItems items;
  disk_.ListFolder(disk + "\\", items);
  // The disk may list nothing while new files are still staged below the folder, so both are
  // asked.
  if (!items.empty() || writes_.Any(disk + "\\")) return -ENOTEMPTY;
  return disk_.DeleteFolder(disk) ? 0 : RefusalErrno();
}

// Onto an existing file: that file goes to the trash; onto an empty folder: the folder goes.
int MountFs::Rename(const char* from, const char* to, unsigned flags) {
  const std::string source = DiskPath(from), target = DiskPath(to);
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  const int kind = KindOf(source), target_kind = KindOf(target);
  if (kind == -1) return -ENOENT;
  if (source == target) return 0;
  if (target_kind != -1 && (flags & RENAME_NOREPLACE) != 0) return -EEXIST;
  // The added backslash keeps siblings apart: from "\a", the target "\a\b" is refused as lying
  // inside the source, while "\ab" is not.
  if (target.compare(0, source.size() + 1, source + "\\") == 0) return -EINVAL;
  if (target_kind == -1) {
    const int may = MayMake(to, target);
    // A full mailbox does not stop a rename, as it does stop a new file.
    if (may != 0 && may != -ENOSPC) return may;
  }
  if (target_kind == 2) {
    if (kind != 2) return -EISDIR;
    // Takes the local path and refuses a folder that still holds something, stored or staged.
    const int removed = RemoveFolder(to);
    if (removed != 0) return removed;
  } else if (target_kind == 1) {
    if (kind == 2) return -ENOTDIR;
    // The target may be staged, stored or both, so each is removed on its own.
    writes_.Drop(target);
    if (disk_.GetItemKind(target) == 1 && !disk_.DeleteFile(target)) return RefusalErrno();
  }
  // A stored item moves on the disk; what is being written below or at it follows.
  if (disk_.GetItemKind(source) != -1 && disk_.Move(source, target) != 0) {
    if (DiskEngine::refusal() != DiskRefusal::kUploading) return RefusalErrno();
    const int moved = MoveUploading(source, target);
    if (moved != 0) return moved;
  }
  // Done last: when the disk refuses, the staged files keep their old names.
  writes_.Rename(source, target);
  return 0;
}

// A file still uploading cannot move on the disk: its upload is given up and its bytes, kept
// aside (a second link to them), are staged at the new name and sent again from there.
int MountFs::MoveUploading(const std::string& source, const std::string& target) {
  const std::string waiting = reader_.WaitingCopy(source);
  if (waiting.empty()) return -EBUSY;
  const std::string copy = disk_.NewStagingPath();
  // The link keeps the bytes alive under a second name if the first goes with the cancelled
  // upload, and copies nothing.
  if (link(waiting.c_str(), copy.c_str()) != 0) return -EBUSY;
  // Listed before the upload is given up: a mount that ends between loses nothing.
  writes_.Adopt(target, copy);
  if (disk_.CancelUpload(source)) return 0;
  // The upload was not given up, so the copy listed at the new name is taken back.
  writes_.Drop(target);
  return RefusalErrno();
}

// Only the modification time, the second of the two, is kept. Leaving it out makes the call
// succeed with nothing done.
int MountFs::SetTimes(const char* path, const struct timespec times[2]) {
  const std::string disk = DiskPath(path);
  if (options_.read_only) return -EROFS;
  const struct timespec& modified = times[1];
  if (modified.tv_nsec == UTIME_OMIT) return 0;
  // UTIME_OMIT in the first place leaves the local file's access time as it is.
  const struct timespec kept[2] = {{0, UTIME_OMIT}, modified};
  if (StagedWrites::Handle staged = writes_.Find(disk)) {
    if (utimensat(AT_FDCWD, staged->staged.c_str(), kept, 0) != 0) return -errno;
    // GetAttr shows the staged file's own time, so setting it there is enough for programs to see
    // it.
    writes_.Touch(staged);
    return 0;
  }
  FileEntry entry;
  if (!disk_.GetItem(disk, entry)) return -ENOENT;
  // A folder's time is the disk's own.
  if (entry.kind == 2) return 0;
  const time_t wanted = modified.tv_nsec == UTIME_NOW ? time(nullptr) : modified.tv_sec;
  // Compared in whole seconds, the disk's precision: 1700000000.5 against a stored 1700000000
  // counts as equal, which saves storing the file again.
  if (wanted == static_cast<time_t>(entry.time)) return 0;
  // A stored file carries its time in its parts: it is stored again with the new one.
  StagedWrites::Handle staged = StageStored(disk, false);
  if (staged == nullptr) return -EIO;
  // Set after the copy is filled, since writing the bytes gives the file the present time.
  const int set = futimens(staged->fd, kept) == 0 ? 0 : -errno;
  writes_.Touch(staged);
  writes_.Close(staged);
  return set;
}

int MountFs::StatFs(struct statvfs* info) {
  memset(info, 0, sizeof *info);
  {
    std::lock_guard<std::mutex> guard(quota_lock_);
    // 0 means not asked yet. The lock also makes requests arriving together wait for one answer.
    if (quota_at_ == 0 || NowSeconds() - quota_at_ >= kQuotaSeconds) {
      long long used = 0, limit = 0;
      if (DiskService(disk_, nullptr).Quota(used, limit).ok()) {
        used_kib_ = used;
        limit_kib_ = limit;
      }
      // Set after a failure too: the last known figures stay, and a server that does not answer is
      // not asked again at each request.
      quota_at_ = NowSeconds();
    }
  }
  constexpr unsigned long kBlock = 4096;
  // A mailbox without a quota is shown with a petabyte free.
  const unsigned long long limit =
      limit_kib_ > 0 ? static_cast<unsigned long long>(limit_kib_) : (1ULL << 40);
  const unsigned long long used = static_cast<unsigned long long>(used_kib_);
  info->f_bsize = info->f_frsize = kBlock;
  // The quota is in KiB: 1048576 KiB times 1024, divided by 4096, gives 262144 blocks.
  info->f_blocks = limit * 1024 / kBlock;
  // With more used than the limit the free space is 0; the unsigned difference would wrap to a
  // huge number.
  info->f_bfree = info->f_bavail = (limit > used ? limit - used : 0) * 1024 / kBlock;
  info->f_namemax = 255;
  return 0;
}
