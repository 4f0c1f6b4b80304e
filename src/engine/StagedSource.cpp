/*
 * Puts a file into the staging folder and later tells whether its source has changed. Stage tries
 * a clone, then a full copy if one is wanted and otherwise a symbolic link, building the result
 * under a temporary name that a rename puts in place. The Identify overloads reduce stat data to a
 * SourceIdentity, and Unchanged compares a fresh one with the recorded one.
 */
#include "engine/StagedSource.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/FileDescriptor.h"

namespace fs = std::filesystem;

bool StagedSource::Clone(const std::string& local, const std::string& copying) {
  FileDescriptor in(open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  struct stat info {};
  if (fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  FileDescriptor out(
      open(copying.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  // Fails where the file system cannot share blocks between the two files. The file just created
  // then stays behind, and Stage removes it before trying another way.
  if (ioctl(out.get(), FICLONE, in.get()) != 0) return false;
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  futimens(out.get(), times);
  return true;
}

bool StagedSource::Stage(const std::string& local, const std::string& staged, bool copy_wanted,
                         Mode& mode, std::string& error) {
  // The process id keeps two processes from writing to the same temporary file. Being in the same
  // folder as the staged name, it can be renamed without crossing file systems.
  const std::string copying = staged + ".copying." + std::to_string(getpid());
  std::error_code failure;
  fs::create_directories(fs::path(staged).parent_path(), failure);
  if (failure) {
    error = staged + ": " + failure.message();
    return false;
  }
  fs::remove(copying, failure);
  if (Clone(local, copying)) {
    mode = Mode::kClone;
  } else if (copy_wanted) {
    fs::remove(copying, failure);
    if (!fs::copy_file(local, copying, fs::copy_options::overwrite_existing, failure)) {
      error = local + ": " + failure.message();
      fs::remove(copying, failure);
      return false;
    }
    fs::last_write_time(copying, fs::last_write_time(local, failure), failure);
    mode = Mode::kCopy;
  } else {
    // create_symlink fails on a name that exists, so what Clone left must go first.
    fs::remove(copying, failure);
    // A relative target would be resolved from the staging folder instead of the current
    // directory.
    const fs::path target = fs::absolute(local, failure);
    SourceIdentity identity;
    // The identity itself is dropped here; the call turns away a source that is missing or not a
    // plain file.
    if (failure || !Identify(local, identity)) {
      error = local + ": " + (failure ? failure.message() : std::string(strerror(errno)));
      return false;
    }
    fs::create_symlink(target, copying, failure);
    if (failure) {
      error = staged + ": " + failure.message();
      return false;
    }
    mode = Mode::kReference;
  }
  fs::rename(copying, staged, failure);
  if (failure) {
    error = staged + ": " + failure.message();
    fs::remove(copying, failure);
    return false;
  }
  return true;
}

bool StagedSource::IsReference(const std::string& staged) {
  // lstat looks at the link itself, where stat would report on the file behind it.
  struct stat info {};
  return lstat(staged.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool StagedSource::FromStat(const struct stat& info, SourceIdentity& identity) {
  if (!S_ISREG(info.st_mode)) {
    // The stat call succeeded and gave no reason, yet Stage builds its message from errno.
    errno = EINVAL;
    return false;
  }
  identity.size = static_cast<long long>(info.st_size);
  identity.mtime_ns =
      static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  identity.inode = static_cast<long long>(info.st_ino);
  identity.device = static_cast<long long>(info.st_dev);
  return true;
}

bool StagedSource::Identify(const std::string& path, SourceIdentity& identity) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && FromStat(info, identity);
}

bool StagedSource::Identify(int fd, SourceIdentity& identity) {
  struct stat info {};
  return fstat(fd, &info) == 0 && FromStat(info, identity);
}

bool StagedSource::Unchanged(const std::string& staged, const SourceIdentity& recorded) {
  SourceIdentity now;
  return Identify(staged, now) && now == recorded;
}
