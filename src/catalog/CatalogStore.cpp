#include "catalog/CatalogStore.h"

#include "app/UserNotifier.h"

CatalogStore::CatalogStore(int account_id, UserNotifier* notifier, const ProgramHome& home)
    : account_id_(account_id),
      notifier_(notifier),
      home_(home),
      path_(home.CatalogPath()),
      catalog_(Catalog::ForPath(path_, kBusyTimeoutMs, last_error_)),
      db_(catalog_->db) {
  if (!db_.IsOpen()) VLOG(LOG_ERROR, "打开时失败.msg=%s", last_error_.c_str());
}

std::shared_ptr<Catalog> CatalogStore::Keep(const ProgramHome& home) {
  std::string error;
  return Catalog::ForPath(home.CatalogPath(), kBusyTimeoutMs, error);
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
