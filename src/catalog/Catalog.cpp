#include "catalog/Catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <tuple>
#include <vector>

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
  VLOG(LOG_INFO, "catalog layout %d -> %d", from, kSchemaVersion);
  // 0 -> 1: 0.1.0's layout is version 1's, which only records its number.
  // 1 -> 2: one name once in a folder. A deleted file's name row, which older versions kept
  // until the next folder table, goes now; two live items of one name (which only a fault
  // could make) keep both, the later one under a numbered name.
  if (from < 2) {
    std::vector<int> accounts;
    for (SqlQuery q = db.Query("select id from account"); !q.Eof(); q.Next())
      accounts.push_back(q.Int(0));
    for (int id : accounts) {
      if (db.Query(SqlFormat("select 1 from sqlite_master where name='ftable_%d'", id)).Eof())
        continue;
      db.Execute(SqlFormat(
          "delete from ftable_%d where file_id in (select file_id from mail_%d where stat=3)", id,
          id));
      RenameDuplicates(SqlFormat("folder_%d", id).c_str(), "id", "parent_id", "name", true);
      RenameDuplicates(SqlFormat("ftable_%d", id).c_str(), "file_id", "folder_id", "file_name",
                       false);
      RebuildFolderPaths(id);
      CreateNameIndexes(db, id);
    }
  }
  db.Execute("PRAGMA user_version=" + std::to_string(kSchemaVersion));
  transaction.Commit();
}

void Catalog::CreateNameIndexes(SqlDatabase& db, int account) {
  db.Execute(SqlFormat(
      "CREATE UNIQUE INDEX IF NOT EXISTS ftable_%d_name on ftable_%d(folder_id, file_name)",
      account, account));
  db.Execute(
      SqlFormat("CREATE UNIQUE INDEX IF NOT EXISTS folder_%d_name on folder_%d(parent_id, name)",
                account, account));
}

std::string Catalog::NumberedName(const std::string& name, bool is_folder, int n) {
  const size_t dot = is_folder ? std::string::npos : name.rfind('.');
  const std::string mark = " (" + std::to_string(n) + ")";
  if (dot == std::string::npos || dot == 0) return name + mark;
  return name.substr(0, dot) + mark + name.substr(dot);
}

void Catalog::RenameDuplicates(const char* table, const char* id, const char* parent,
                               const char* name, bool is_folder) {
  std::vector<std::tuple<int, std::string, std::string>> later;  // id, parent, name
  {
    SqlQuery q = db.Query(SqlFormat(
        "select t.%s, t.%s, t.%s from %s t where exists(select 1 from %s o where o.%s=t.%s and "
        "o.%s=t.%s and o.%s<t.%s) order by t.%s",
        id, parent, name, table, table, parent, parent, name, name, id, id, id));
    for (; !q.Eof(); q.Next()) later.emplace_back(q.Int(0), q.Text(1), q.Text(2));
  }
  for (const auto& [item, folder, old_name] : later) {
    std::string fresh;
    for (int n = 2;; ++n) {
      fresh = NumberedName(old_name, is_folder, n);
      if (db.Query(SqlFormat("select 1 from %s where %s=? and %s=?", table, parent, name),
                   {folder, fresh})
              .Eof())
        break;
    }
    VLOG(LOG_WARNING, "catalog: a second item named %s in one folder is now %s", old_name.c_str(),
         fresh.c_str());
    db.Execute(SqlFormat("update %s set %s=? where %s=?", table, name, id), {fresh, item});
  }
}

// Folder rows keep their whole path; a renamed folder changes the paths below it.
void Catalog::RebuildFolderPaths(int account) {
  std::map<int, std::pair<int, std::string>> folders;  // id -> parent, name
  for (SqlQuery q = db.Query(SqlFormat("select id, parent_id, name from folder_%d", account));
       !q.Eof(); q.Next())
    folders[q.Int(0)] = {q.Int(1), q.Text(2)};
  for (const auto& [folder, entry] : folders) {
    if (folder == kRootId) continue;
    std::string path;
    int at = folder;
    for (size_t steps = 0; at != kRootId && steps <= folders.size(); ++steps) {
      auto found = folders.find(at);
      if (found == folders.end()) break;
      path = found->second.second + "\\" + path;
      at = found->second.first;
    }
    if (at != kRootId) continue;  // a broken chain is left for the tree's own repair
    db.Execute(SqlFormat("update folder_%d set full_name=? where id=? and full_name!=?", account),
               {"\\" + path, folder, "\\" + path});
  }
}
