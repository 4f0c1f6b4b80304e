/*
 * Lookups and small writes that the catalog's stores share on one SQLite connection. A path goes
 * through SplitPath, GetFolderId and GetFileIdByName, which FindFile chains. The two id lookups
 * run inside Guarded; RequireFreeName, RecordStoredPart and CountChange run their statements bare,
 * so they belong in a caller's guarded block, and in its transaction when their work must stand or
 * fall with other changes.
 */
#include "catalog/StoreBase.h"

#include <cstdio>

#include "app/UserNotifier.h"

namespace {

std::string AccountLabel(const char* operation, int account_id) {
  char label[64];
  snprintf(label, sizeof label, "%s aid:%d", operation, account_id);
  return label;
}

}  // namespace

// Members are initialized in the order of their declaration: path_ and last_error_ must be
// declared before catalog_, and catalog_ before db_, which refers into it. A catalog that did not
// open is only logged here, so the object exists with a closed db_.
StoreBase::StoreBase(int account_id, UserNotifier* notifier, const ProgramHome& home)
    : account_id_(account_id),
      notifier_(notifier),
      home_(home),
      path_(home.CatalogPath()),
      catalog_(Catalog::ForPath(path_, kBusyTimeoutMs, last_error_)),
      db_(catalog_->db) {
  if (!db_.IsOpen()) VLOG(LOG_ERROR, "catalog not opened: %s", last_error_.c_str());
}

// The columns every part record reads; the name column differs between the statements.
void StoreBase::ReadPartColumns(const SqlQuery& query, FileInfo& file) {
  // Fills neither name, local_path nor state; a caller that needs them sets them itself.
  file.time = query.Int64("time");
  file.md5 = query.Text("md5");
  file.part = query.Int("part");
  file.size = query.Int64("size");
  file.total_part = query.Int("total_part");
  file.total_size = query.Int64("total_size");
  file.uid = query.Text("uid");
  file.file_id = query.Int("file_id");
}

bool StoreBase::GetFileIdByName(int folder_id, const std::string& name, int& file_id) {
  return Guarded("GetFileIdByName", false, [&] {
    SqlQuery query =
        db_.Query("select file_id from file where account_id=? and folder_id=? and file_name=?",
                  {account_id_, folder_id, name});
    if (query.Eof()) return false;
    file_id = query.Int(0);
    return true;
  });
}

// Files and folders share one set of names within a folder, so both tables are asked. A taken name
// throws, which makes an enclosing SqlTransaction roll back.
void StoreBase::RequireFreeName(int folder_id, const std::string& name) {
  const bool file =
      !db_.Query("select 1 from file where account_id=? and folder_id=? and file_name=?",
                 {account_id_, folder_id, name})
           .Eof();
  const bool folder =
      !db_.Query("select 1 from folder where account_id=? and parent_id=? and name=?",
                 {account_id_, folder_id, name})
           .Eof();
  if (file || folder)
    throw DbError(DbError::kOwnLayer, "the folder already holds a " +
                                          std::string(file ? "file" : "folder") + " named " + name);
}

// Stops at the first step that fails; `folder_id` may already be set when only the file is
// missing.
bool StoreBase::FindFile(const std::string& path, int& folder_id, int& file_id) {
  std::string folder, name;
  return SplitPath(path, folder, name) && GetFolderId(folder, folder_id) &&
         GetFileIdByName(folder_id, name, file_id);
}

void StoreBase::RecordStoredPart(const FileInfo& file) {
  const bool has_row =
      !db_.Query("select 1 from file_part where account_id=? and file_id=? and part=?",
                 {account_id_, file.file_id, file.part})
           .Eof();
  if (!has_row) {
    db_.Execute(
        "insert into file_part(account_id, uid, file_id, name, size, time, md5, total_size, part, "
        "total_part, local_path, state) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        {account_id_, file.uid, file.file_id, file.name, static_cast<long long>(file.size),
         static_cast<long long>(file.time), file.md5, static_cast<long long>(file.total_size),
         file.part, file.total_part, file.local_path});
  } else {
    // A known part keeps its recorded size, time and digest; only the message it stands in and its
    // state change.
    db_.Execute("update file_part set uid=?,state=0 where account_id=? and file_id=? and part=?",
                {file.uid, account_id_, file.file_id, file.part});
  }
}

// `full_name` must carry its closing backslash, as SplitPath leaves it.
bool StoreBase::GetFolderId(const std::string& full_name, int& id) {
  return Guarded(AccountLabel("GetFolderId", account_id_), false, [&] {
    SqlQuery query = db_.Query("select id from folder where account_id=? and full_name=?",
                               {account_id_, full_name});
    if (query.Eof()) return false;
    id = query.Int("id");
    return true;
  });
}

// `row` is the outer query's table alias, pasted in unquoted. Of several messages holding the same
// part 1 the earliest counts: times 500 and 300 give 300, and no match gives the row's own time.
std::string StoreBase::StoredTimeSql(const char* row) {
  return SqlFormat(
      "coalesce((select min(g.time) from msg g where g.account_id=%s.account_id and g.kind=1 and "
      "g.file_id=%s.file_id and g.part=1 and g.md5=%s.md5), %s.time)",
      row, row, row, row);
}

void StoreBase::CountChange() {
  // The version stops at the largest 32-bit int instead of overflowing when read back as int.
  db_.Execute(
      "update table_state set changes=changes+1, version=min(version+1, "
      "2147483647), uid='' where account_id=?",
      {account_id_});
}

std::shared_ptr<Catalog> StoreBase::Keep(const ProgramHome& home) {
  std::string error;
  return Catalog::ForPath(home.CatalogPath(), kBusyTimeoutMs, error);
}

// "\docs\a.txt" gives "\docs\" and "a.txt"; a path ending in a backslash gives an empty name.
// Without a backslash both outputs stay untouched.
bool StoreBase::SplitPath(const std::string& path, std::string& folder, std::string& name) {
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return false;
  folder = path.substr(0, slash + 1);
  name = path.substr(slash + 1);
  return true;
}
