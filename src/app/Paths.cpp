/*
 * Works out where the program's files live and creates, tests and moves them. The home and data
 * folders are derived from the environment on each call, while the executable's folder is looked
 * up once and kept. The download folder is the one setting held here, guarded by its own mutex and
 * handed out as a copy.
 */
#include "app/Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/LocalName.h"
#include "app/ProgramHome.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ExecutableDir() {
  static const std::string dir = [] {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    // readlink does not terminate its result, so the length it returned sets the end.
    std::string exe(buffer, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
  }();
  return dir;
}

std::string XdgDataVelquor() {
  std::string base = Env("XDG_DATA_HOME");
  if (base.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) return std::string();
    base = home + "/.local/share";
  }
  return StripTrailingSlashes(base) + "/velquor";
}

std::mutex download_lock;
std::string download_folder;

}  // namespace

std::string ProgramDir() {
  std::string home = Env("VELQUOR_HOME");
  if (!home.empty()) return StripTrailingSlashes(home);
  std::string exe_dir = ExecutableDir();
  // Only ProgramDir considers the executable's folder; DataRoot passes it over, so in a portable
  // install the temporary folder lies outside the program home.
  if (!exe_dir.empty() && IsDirectory(exe_dir + "/conf")) return exe_dir;
  return XdgDataVelquor();
}

std::string DataRoot() {
  std::string home = Env("VELQUOR_HOME");
  if (!home.empty()) return StripTrailingSlashes(home);
  return XdgDataVelquor();
}

std::string TempDir() { return DataRoot() + "/temp"; }

std::string DiskToLocal(const std::string& disk_path) { return LocalName::PathToLocal(disk_path); }

std::string StagingPath(const std::string& relative) {
  return ProgramHome::Current().StagingPath(relative);
}

std::string CatalogPath() { return ProgramHome::Current().CatalogPath(); }

// Walks down the path one component at a time (no recursion, whatever its depth).
bool CreateDirectoryTree(const std::string& path, mode_t mode) {
  // With a trailing slash left on, the loop would already create the last folder and the final
  // mkdir would report failure.
  std::string target = StripTrailingSlashes(path);
  if (target.empty()) return false;
  for (size_t slash = target.find('/', 1); slash != std::string::npos;
       slash = target.find('/', slash + 1)) {
    // Cuts the string in place, so "/a/b/c" is tried as "/a" and then "/a/b". Results are ignored
    // because parents usually exist; a real obstacle makes the last mkdir fail.
    target[slash] = '\0';
    mkdir(target.c_str(), mode);
    target[slash] = '/';
  }
  return mkdir(target.c_str(), mode) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool MoveAside(const std::string& path, std::string& aside, std::string& reason) {
  struct stat info {};
  aside = path + "_old";
  // lstat also sees a dangling link as a taken name, which PathExists would not. This matters
  // because rename replaces an existing file at its target.
  for (int n = 2; lstat(aside.c_str(), &info) == 0; ++n) aside = path + "_old" + std::to_string(n);
  if (rename(path.c_str(), aside.c_str()) == 0) return true;
  reason = strerror(errno);
  return false;
}

std::string DownloadFolder() {
  std::lock_guard<std::mutex> guard(download_lock);
  return download_folder;
}

void SetDownloadFolder(const std::string& path) {
  std::lock_guard<std::mutex> guard(download_lock);
  download_folder = path;
}

std::string DefaultDownloadFolder() {
  std::string home = Env("HOME");
  return (home.empty() ? std::string() : StripTrailingSlashes(home)) + "/Velquor下载";
}

void CreateDataFolders() {
  std::string root = DataRoot();
  // With an empty root the second call below would aim at "/temp" in the file system's root.
  if (root.empty()) return;
  CreatePrivateDirectoryTree(root);
  CreatePrivateDirectoryTree(root + "/temp");
}

std::string CreateUniqueFile(const std::string& dir, const std::string& stem,
                             const std::string& suffix) {
  std::string path = dir + "/" + stem + "-XXXXXX" + suffix;
  // mkostemps replaces the six X in `path` itself and needs the suffix length to find them. The
  // empty file stays after the close and keeps the name taken; the caller opens it again by path.
  int fd = mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return std::string();
  close(fd);
  return path;
}
