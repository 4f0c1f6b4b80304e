/*
 * Connects a store to the shared catalog of its program home and gives the other methods their
 * common helpers. A failed open is logged and leaves the store with a closed database.
 */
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

// Gives an account its root folder and its one counter row. FinishPublish updates that counter row
// and would not create it.
void CatalogStore::CreateAccountRows(int id) {
  db_.Execute(
      "insert into folder(account_id, id, name, parent_id, full_name, stat) "
      "values(?, ?, '\\', 0, '\\', 0)",
      {id, Catalog::kRootId});
  db_.Execute("insert into task_folder(account_id, up_count, mail_id, file_id) values(?, 0, '', 0)",
              {id});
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
