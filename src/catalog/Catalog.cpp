#include "catalog/Catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/DbError.h"
#include "message/WireRecords.h"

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
    if (!db.IsReadOnly()) {
      db.UseWriteAheadLog();
      // A new catalog is an empty one of layout 0 brought up to date.
      if (version < kSchemaVersion) Migrate(version);
    }
    if (CheckLayout(error)) return true;
    db.Close();
    return false;
  } catch (const DbError& failure) {
    db.Close();
    error = failure.msg();
    return false;
  }
}

namespace {

std::set<std::string> Columns(SqlDatabase& db, const std::string& table) {
  std::set<std::string> columns;
  for (SqlQuery q = db.Query("select name from pragma_table_info(?)", {table}); !q.Eof(); q.Next())
    columns.insert(q.Text(0));
  return columns;
}

}  // namespace

bool Catalog::CheckLayout(std::string& error) {
  // The layout this version makes, made afresh in memory, is the one to compare with.
  SqlDatabase reference;
  reference.Open(":memory:", 0);
  CreateTables(reference);
  for (SqlQuery q = reference.Query("select name from sqlite_master where type='table' and name "
                                    "not like 'sqlite_%'");
       !q.Eof(); q.Next()) {
    const std::string table = q.Text(0);
    const std::set<std::string> have = Columns(db, table);
    if (have.empty()) {
      error = "it has no table " + table + " (a damaged catalog, or another program's file)";
      return false;
    }
    for (const std::string& column : Columns(reference, table)) {
      if (have.count(column) != 0) continue;
      error = "its table " + table + " has no column " + column +
              " (a damaged catalog, or another program's file)";
      return false;
    }
  }
  return true;
}

void Catalog::Migrate(int from) {
  SqlTransaction transaction(db);
  VLOG(LOG_INFO, "catalog layout %d -> %d", from, kSchemaVersion);
  if (from < 4) CreateLayout3Tables();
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
      db.Execute(
          SqlFormat("delete from ftable_%d where file_id in (select file_id from mail_%d where "
                    "stat=3)",
                    id, id));
      RenameDuplicates(SqlFormat("folder_%d", id).c_str(), "id", "parent_id", "name", true);
      RenameDuplicates(SqlFormat("ftable_%d", id).c_str(), "file_id", "folder_id", "file_name",
                       false);
      RebuildFolderPaths(id);
    }
  }
  // 2 -> 3: one table of each kind for all accounts.
  if (from < 3) MergeAccountTables();
  if (from < 4) RenameToLayout4();
  db.Execute("PRAGMA user_version=" + std::to_string(kSchemaVersion));
  transaction.Commit();
}

namespace {

// The tables layouts 3 and 4 share as they are.
constexpr const char* kKeptTables[] = {
    "CREATE TABLE IF NOT EXISTS account(id INTEGER PRIMARY KEY, user text, pwd text, host text, "
    "port int, ssl_flag int, part_size int, is_default int)",
    "CREATE TABLE IF NOT EXISTS setting(key text, value)",
    // The index of the mailbox's messages.
    "CREATE TABLE IF NOT EXISTS msg(account_id int NOT NULL, uid text NOT NULL, kind int, "
    "file_id int, part int, total_part int, size int, total_size int, md5 text, time int, "
    "seen int, PRIMARY KEY(account_id, uid))",
    "CREATE INDEX IF NOT EXISTS msg_file on msg(account_id, file_id)",
    // Folder tables and changes written or taken in, the newest of each account.
    "CREATE TABLE IF NOT EXISTS table_log(seq INTEGER PRIMARY KEY AUTOINCREMENT, account_id "
    "int NOT NULL, uid text, version int, md5 text, content text, body text)",
    "CREATE INDEX IF NOT EXISTS table_log_account on table_log(account_id, seq)",
    // Uploads the user cancelled before any folder table named them: their parts may go at
    // once, no other installation can know them.
    "CREATE TABLE IF NOT EXISTS cancelled(account_id int NOT NULL, file_id int, content text)",
    // Files read at upload time from where the user keeps them: what they were when added.
    "CREATE TABLE IF NOT EXISTS source(account_id int NOT NULL, file_id int NOT NULL, size "
    "int, mtime int, inode int, device int, PRIMARY KEY(account_id, file_id))",
    // The marked tree this installation last agreed with the mailbox: the base of merges
    // and the disk's trash.
    "CREATE TABLE IF NOT EXISTS base(account_id INTEGER PRIMARY KEY, body text)",
    // The digest of each part's bytes as read when its file was added: a part message
    // carries them or is not sent.
    "CREATE TABLE IF NOT EXISTS part_digest(account_id int NOT NULL, file_id int NOT NULL, "
    "part int NOT NULL, md5 text, PRIMARY KEY(account_id, file_id, part))",
};

}  // namespace

// Layout 3's tables under the names they had then, from which the steps before layout 4 start:
// every earlier layout is brought to this one first, then renamed.
void Catalog::CreateLayout3Tables() {
  static const char* const kStatements[] = {
      "CREATE TABLE IF NOT EXISTS mail(account_id int NOT NULL, file_id int, mail_id text, "
      "name text, size int, time int, md5 text, total_size int, part int, total_part int, "
      "local_fn text, stat int)",
      "CREATE INDEX IF NOT EXISTS mail_file on mail(account_id, file_id, part)",
      "CREATE INDEX IF NOT EXISTS mail_uid on mail(account_id, mail_id)",
      "CREATE TABLE IF NOT EXISTS task_file_up(account_id int NOT NULL, file_id int, mail_id "
      "text, name text, size int, time int, md5 text, total_size int, part int, total_part int, "
      "local_fn text, stat int)",
      "CREATE TABLE IF NOT EXISTS task_file_down(account_id int NOT NULL, file_id int, mail_id "
      "text, name text, size int, time int, md5 text, total_size int, part int, total_part int, "
      "local_fn text, stat int)",
      "CREATE INDEX IF NOT EXISTS task_file_up_file on task_file_up(account_id, file_id, part)",
      "CREATE INDEX IF NOT EXISTS task_file_down_file on task_file_down(account_id, file_id, "
      "part)",
      "CREATE TABLE IF NOT EXISTS folder(account_id int NOT NULL, id int NOT NULL, name text, "
      "parent_id int, full_name text, stat int, time int, PRIMARY KEY(account_id, id))",
      "CREATE UNIQUE INDEX IF NOT EXISTS folder_name on folder(account_id, parent_id, name)",
      "CREATE INDEX IF NOT EXISTS folder_path on folder(account_id, full_name)",
      "CREATE TABLE IF NOT EXISTS ftable(account_id int NOT NULL, file_id int NOT NULL, "
      "file_name text, folder_id int, PRIMARY KEY(account_id, file_id))",
      "CREATE UNIQUE INDEX IF NOT EXISTS ftable_name on ftable(account_id, folder_id, file_name)",
      "CREATE TABLE IF NOT EXISTS task_folder(account_id INTEGER PRIMARY KEY, up_count int, "
      "mail_id text, file_id int)",
      "CREATE TABLE IF NOT EXISTS down_replace(account_id int NOT NULL, file_id int, local_fn "
      "text)",
  };
  for (const char* statement : kKeptTables) db.Execute(statement);
  for (const char* statement : kStatements) db.Execute(statement);
}

void Catalog::CreateTables(SqlDatabase& db) {
  static const char* const kStatements[] = {
      // The parts of each file this installation knows (queued, stored, deleted: PartState),
      // each with the UID of the message that holds it once known.
      "CREATE TABLE IF NOT EXISTS file_part(account_id int NOT NULL, file_id int, uid text, "
      "name text, size int, time int, md5 text, total_size int, part int, total_part int, "
      "local_path text, state int)",
      "CREATE INDEX IF NOT EXISTS file_part_file on file_part(account_id, file_id, part)",
      "CREATE INDEX IF NOT EXISTS file_part_uid on file_part(account_id, uid)",
      // The parts waiting for upload and for download, each naming its part row. An upload
      // may copy its bytes from a message already stored (`source_uid`); a download belongs
      // to its target.
      "CREATE TABLE IF NOT EXISTS upload_queue(account_id int NOT NULL, file_id int, part int, "
      "source_uid text NOT NULL DEFAULT '')",
      "CREATE TABLE IF NOT EXISTS download_queue(account_id int NOT NULL, file_id int, part int, "
      "local_path text)",
      // Each part that moves finds its queue row: without these, a queue of many small files
      // costs a scan of the whole queue a part.
      "CREATE INDEX IF NOT EXISTS upload_queue_part on upload_queue(account_id, file_id, part)",
      "CREATE INDEX IF NOT EXISTS download_queue_part on download_queue(account_id, file_id, "
      "part)",
      // The tree: folders (the root is id 1 in every account) and the files' names. One name
      // once in a folder.
      "CREATE TABLE IF NOT EXISTS folder(account_id int NOT NULL, id int NOT NULL, name text, "
      "parent_id int, full_name text, state int, time int, PRIMARY KEY(account_id, id))",
      "CREATE UNIQUE INDEX IF NOT EXISTS folder_name on folder(account_id, parent_id, name)",
      "CREATE INDEX IF NOT EXISTS folder_path on folder(account_id, full_name)",
      "CREATE TABLE IF NOT EXISTS file(account_id int NOT NULL, file_id int NOT NULL, "
      "file_name text, folder_id int, PRIMARY KEY(account_id, file_id))",
      "CREATE UNIQUE INDEX IF NOT EXISTS file_name on file(account_id, folder_id, file_name)",
      // Changes waiting for the next folder table, and the last table's UID and version.
      "CREATE TABLE IF NOT EXISTS table_state(account_id INTEGER PRIMARY KEY, changes int, "
      "uid text, version int)",
      // Downloads asked for with --force: they may replace a file at their target. Any other
      // keeps a file that is there when it ends.
      "CREATE TABLE IF NOT EXISTS download_replace(account_id int NOT NULL, file_id int, "
      "local_path text)",
  };
  for (const char* statement : kKeptTables) db.Execute(statement);
  for (const char* statement : kStatements) db.Execute(statement);
}

// Layout 4: names that say what they hold. The queues keep only what is their own and name the
// part rows for the rest (an upload row may carry the message to copy its bytes from).
void Catalog::RenameToLayout4() {
  static const char* const kStatements[] = {
      "DROP INDEX IF EXISTS mail_file",
      "DROP INDEX IF EXISTS mail_uid",
      "ALTER TABLE mail RENAME TO file_part",
      "ALTER TABLE file_part RENAME COLUMN mail_id TO uid",
      "ALTER TABLE file_part RENAME COLUMN local_fn TO local_path",
      "ALTER TABLE file_part RENAME COLUMN stat TO state",
      "ALTER TABLE folder RENAME COLUMN stat TO state",
      "DROP INDEX IF EXISTS ftable_name",
      "ALTER TABLE ftable RENAME TO file",
      "ALTER TABLE task_folder RENAME TO table_state",
      "ALTER TABLE table_state RENAME COLUMN up_count TO changes",
      "ALTER TABLE table_state RENAME COLUMN mail_id TO uid",
      "ALTER TABLE table_state RENAME COLUMN file_id TO version",
      "ALTER TABLE down_replace RENAME TO download_replace",
      "ALTER TABLE download_replace RENAME COLUMN local_fn TO local_path",
  };
  for (const char* statement : kStatements) db.Execute(statement);
  CreateTables(db);
  // A queue row only ever waited for a part that had a row; one that lost it has nothing to
  // send or fetch. An upload row carrying a UID copies from that message.
  db.Execute(
      "insert into upload_queue(account_id, file_id, part, source_uid) select account_id, "
      "file_id, part, coalesce(mail_id, '') from task_file_up where stat=1 order by rowid");
  db.Execute(
      "insert into download_queue(account_id, file_id, part, local_path) select distinct "
      "account_id, file_id, part, local_fn from task_file_down order by rowid");
  db.Execute("DROP TABLE task_file_up");
  db.Execute("DROP TABLE task_file_down");
}

void Catalog::MergeAccountTables() {
  std::set<int> accounts;
  for (SqlQuery q = db.Query("select id from account"); !q.Eof(); q.Next())
    accounts.insert(q.Int(0));
  for (const char* table : kLayout3AccountTables) {
    std::vector<std::string> old_tables;
    for (SqlQuery q = db.Query("select name from sqlite_master where type='table' and name glob ?",
                               {std::string(table) + "_[0-9]*"});
         !q.Eof(); q.Next())
      old_tables.push_back(q.Text(0));
    for (const std::string& old_table : old_tables) {
      const std::string number = old_table.substr(strlen(table) + 1);
      if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const int account = std::stoi(number);
      // Tables left by an account removed long ago have nobody to go to.
      if (accounts.count(account) != 0) MoveAccountTable(table, old_table, account);
      db.Execute("DROP TABLE \"" + old_table + "\"");
    }
  }
  for (int account : accounts) {
    db.Execute(
        "insert or ignore into folder(account_id, id, name, parent_id, full_name, stat) "
        "values(?, 1, '\\', 0, '\\', 0)",
        {account});
    db.Execute(
        "insert or ignore into task_folder(account_id, up_count, mail_id, file_id) "
        "values(?, 0, '', 0)",
        {account});
  }
}

// The columns both tables have come along, in the old table's order (its folder tables in the
// order they were written).
void Catalog::MoveAccountTable(const std::string& table, const std::string& old_table,
                               int account) {
  std::set<std::string> fresh;
  for (SqlQuery q = db.Query("select name from pragma_table_info(?)", {table}); !q.Eof(); q.Next())
    fresh.insert(q.Text(0));
  std::string columns;
  for (SqlQuery q = db.Query("select name from pragma_table_info(?)", {old_table}); !q.Eof();
       q.Next()) {
    const std::string column = q.Text(0);
    if (fresh.count(column) == 0 || column == "account_id" || column == "seq") continue;
    columns += "," + column;
  }
  const char* order = table == "table_log" ? " order by seq" : "";
  db.Execute(SqlFormat("insert into %s(account_id%s) select ?%s from \"%w\"%s", table.c_str(),
                       columns.c_str(), columns.c_str(), old_table.c_str(), order),
             {account});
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
    if (folder == kRootFolderId) continue;
    std::string path;
    int at = folder;
    for (size_t steps = 0; at != kRootFolderId && steps <= folders.size(); ++steps) {
      auto found = folders.find(at);
      if (found == folders.end()) break;
      path = found->second.second + "\\" + path;
      at = found->second.first;
    }
    if (at != kRootFolderId) continue;  // a broken chain is left for the tree's own repair
    db.Execute(SqlFormat("update folder_%d set full_name=? where id=? and full_name!=?", account),
               {"\\" + path, folder, "\\" + path});
  }
}
