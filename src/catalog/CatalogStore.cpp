#include "catalog/CatalogStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Paths.h"
#include "app/UserNotifier.h"

namespace {

bool IsMissingOrEmpty(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) != 0 || info.st_size == 0;
}

}  // namespace

CatalogStore::CatalogStore(int account_id, UserNotifier* notifier, const ProgramHome& home)
    : account_id_(account_id), notifier_(notifier), home_(home), path_(home.CatalogPath()) {
  Open();
}

bool CatalogStore::Open() {
  bool fresh = IsMissingOrEmpty(path_);
  if (fresh) CreatePrivateDirectoryTree(path_.substr(0, path_.rfind('/')));
  // It holds the account names, their sealed passwords and every file name: the user's alone
  // (SQLite gives its journal the same mode).
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) fchmod(fd, 0600);
    close(fd);
  }
  try {
    db_.Open(path_, kBusyTimeoutMs);
    if (fresh) CreateCatalogTables();
    return true;
  } catch (const DbError& error) {
    VLOG(LOG_ERROR, "打开时失败.msg=%s", error.msg());
    last_error_ = error.msg();
    return false;
  }
}

// A new catalog gets the two account-wide tables; each account's own tables come with it.
void CatalogStore::CreateCatalogTables() {
  db_.Execute(
      "CREATE TABLE IF NOT EXISTS account(id INTEGER PRIMARY KEY, user text, pwd text, "
      "host text, port int, ssl_flag int, part_size int, is_default int)");
  db_.Execute("CREATE TABLE IF NOT EXISTS setting(key text, value)");
}

void CatalogStore::CreateAccountTables(int id) {
  static const char* const kStatements[] = {
      "CREATE TABLE mail_%d(file_id INTEGER, mail_id text, name text, size int, time int, md5 "
      "text, total_size int, part int, total_part int, local_fn text, stat int )",
      "CREATE TABLE task_file_up_%d(file_id INTEGER, mail_id text, name text, size int, time "
      "int, md5 text, total_size int, part int, total_part int, local_fn text, stat int )",
      "CREATE TABLE task_file_down_%d(file_id INTEGER, mail_id text, name text, size int, time "
      "int, md5 text, total_size int, part int, total_part int, local_fn text, stat int )",
      "CREATE TABLE folder_%d( id INTEGER PRIMARY KEY, name TEXT, parent_id TEXT, full_name "
      "text, stat int, time int)",
      "insert into folder_%d(id, name, parent_id, full_name, stat) values(1, '\\', 0, '\\', 0)",
      "CREATE TABLE ftable_%d( file_id INTEGER PRIMARY KEY, file_name TEXT, folder_id int)",
      "CREATE TABLE task_folder_%d(up_count int, mail_id text, file_id int)",
      "insert into task_folder_%d(up_count,file_id,mail_id) values(0,0,'')",
  };
  for (const char* statement : kStatements) db_.Execute(SqlFormat(statement, id));
  CreateSyncTables(id);
}

bool CatalogStore::SplitPath(const std::string& path, std::string& folder, std::string& name) {
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return false;
  folder = path.substr(0, slash + 1);
  name = path.substr(slash + 1);
  return true;
}

void CatalogStore::Notify(const std::string& text) {
  if (notifier_ != nullptr) notifier_->ShowMessage(text);
}
