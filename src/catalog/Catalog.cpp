#include "catalog/Catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "app/Paths.h"
#include "catalog/DbError.h"

namespace {

std::mutex registry_mutex;
std::map<std::string, std::weak_ptr<Catalog>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<Catalog>>();
  return *registry;
}

}  // namespace

std::shared_ptr<Catalog> Catalog::ForPath(const std::string& path, int busy_timeout_ms,
                                          std::string& error) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0;
  auto cached = Registry().find(path);
  if (cached != Registry().end()) {
    std::shared_ptr<Catalog> open = cached->second.lock();
    if (open != nullptr && exists && open->device_ == info.st_dev && open->inode_ == info.st_ino)
      return open;
  }
  auto catalog = std::make_shared<Catalog>();
  if (!catalog->Open(path, busy_timeout_ms, error)) {
    Registry().erase(path);
    return catalog;
  }
  Registry()[path] = catalog;
  return catalog;
}

bool Catalog::Open(const std::string& path, int busy_timeout_ms, std::string& error) {
  struct stat info {};
  const bool fresh = stat(path.c_str(), &info) != 0 || info.st_size == 0;
  if (fresh) CreatePrivateDirectoryTree(path.substr(0, path.rfind('/')));
  // It holds the account names, their sealed passwords and every file name: the user's alone
  // (SQLite gives its log and index the same mode).
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) fchmod(fd, 0600);
    close(fd);
  }
  if (stat(path.c_str(), &info) == 0) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
  try {
    db.Open(path, busy_timeout_ms);
    // A new catalog gets the two account-wide tables; each account's own come with it.
    if (fresh) {
      db.Execute(
          "CREATE TABLE IF NOT EXISTS account(id INTEGER PRIMARY KEY, user text, pwd text, "
          "host text, port int, ssl_flag int, part_size int, is_default int)");
      db.Execute("CREATE TABLE IF NOT EXISTS setting(key text, value)");
    }
    return true;
  } catch (const DbError& failure) {
    error = failure.msg();
    return false;
  }
}
