#include "catalog/Catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/DbError.h"

namespace {

// Never destroyed: a store made by a thread still running at exit must still find it.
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
    const int version = db.Query("PRAGMA user_version").Int(0);
    if (version > kSchemaVersion) {
      db.Close();
      error = "it was written by a newer version of Velquor (layout " + std::to_string(version) +
              ", this version knows up to " + std::to_string(kSchemaVersion) +
              "): it is left as it is";
      return false;
    }
    if (db.IsReadOnly()) return true;
    db.UseWriteAheadLog();
    // A new catalog gets the two account-wide tables; each account's own come with it.
    if (fresh) {
      db.Execute(
          "CREATE TABLE IF NOT EXISTS account(id INTEGER PRIMARY KEY, user text, pwd text, "
          "host text, port int, ssl_flag int, part_size int, is_default int)");
      db.Execute("CREATE TABLE IF NOT EXISTS setting(key text, value)");
    }
    if (version < kSchemaVersion) Migrate(version);
    return true;
  } catch (const DbError& failure) {
    db.Close();
    error = failure.msg();
    return false;
  }
}

void Catalog::Migrate(int from) {
  SqlTransaction transaction(db);
  // 0 -> 1: 0.1.0's layout is version 1's, which only records its number. Each later step
  // goes here, run when `from` is below its version.
  VLOG(LOG_INFO, "catalog layout %d -> %d", from, kSchemaVersion);
  db.Execute("PRAGMA user_version=" + std::to_string(kSchemaVersion));
  transaction.Commit();
}
