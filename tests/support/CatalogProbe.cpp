/*
 * Reads and changes catalog rows directly with SQL, so tests can check or set up states behind the
 * stores. Each function obtains the home's catalog from StoreBase::Keep and holds its recursive
 * mutex while its statements run. The shared pointer is declared before the lock, so the mutex is
 * released before this reference to its owner is dropped.
 */
#include "support/CatalogProbe.h"

#include <mutex>

#include "catalog/Records.h"
#include "catalog/StoreBase.h"

namespace CatalogProbe {

TableState Table(int account, const ProgramHome& home) {
  std::shared_ptr<Catalog> catalog = StoreBase::Keep(home);
  std::lock_guard<std::recursive_mutex> lock(catalog->mutex);
  SqlQuery q = catalog->db.Query("select changes, uid, version from table_state where account_id=?",
                                 {account});
  // An account without a row yields the defaults: 0 changes, an empty UID and version 0.
  return q.Eof() ? TableState{} : TableState{q.Int(0), q.Text(1), q.Int(2)};
}

std::map<std::string, int> PartStates(int account, const ProgramHome& home) {
  std::shared_ptr<Catalog> catalog = StoreBase::Keep(home);
  std::lock_guard<std::recursive_mutex> lock(catalog->mutex);
  std::map<std::string, int> states;
  for (SqlQuery q =
           catalog->db.Query("select uid, state from file_part where account_id=?", {account});
       !q.Eof(); q.Next())
    states[q.Text(0)] = q.Int(1);
  return states;
}

void NameFile(int account, const FileNameInfo& file, const ProgramHome& home) {
  std::shared_ptr<Catalog> catalog = StoreBase::Keep(home);
  std::lock_guard<std::recursive_mutex> lock(catalog->mutex);
  catalog->db.Execute(
      "insert into file(account_id, file_id, folder_id, file_name) values(?, ?, ?, ?)",
      {account, file.file_id, file.folder_id, file.file_name});
}

void AddStoredFile(int account, const FileNameInfo& file, const std::vector<FileInfo>& parts,
                   const ProgramHome& home) {
  // Written before the transaction opens, so the file's name is not part of the commit that covers
  // the part rows.
  NameFile(account, file, home);
  std::shared_ptr<Catalog> catalog = StoreBase::Keep(home);
  std::lock_guard<std::recursive_mutex> lock(catalog->mutex);
  SqlTransaction transaction(catalog->db);
  // Each row takes its name from `file`, not from the part, and starts with an empty local_path.
  // An empty `parts` leaves just the named file.
  for (const FileInfo& part : parts)
    catalog->db.Execute(
        "insert into file_part(account_id, file_id, uid, name, size, time, md5, total_size, "
        "part, total_part, local_path, state) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?)",
        {account, file.file_id, part.uid, file.file_name, part.size, part.time, part.md5,
         part.total_size, part.part, part.total_part, static_cast<int>(kPartStored)});
  transaction.Commit();
}

void IndexUnusable(int account, const std::string& uid, const ProgramHome& home) {
  std::shared_ptr<Catalog> catalog = StoreBase::Keep(home);
  std::lock_guard<std::recursive_mutex> lock(catalog->mutex);
  // The message row stays, with its kind, file link and sizes cleared; the part rows are deleted,
  // not reset.
  catalog->db.Execute(
      "update msg set kind=0, file_id=0, part=0, total_part=0, size=0, total_size=0, md5='' "
      "where account_id=? and uid=?",
      {account, uid});
  catalog->db.Execute("delete from file_part where account_id=? and uid=?", {account, uid});
}

void ForgetUnlinkedSources(int account, const ProgramHome& home) {
  std::shared_ptr<Catalog> catalog = StoreBase::Keep(home);
  std::lock_guard<std::recursive_mutex> lock(catalog->mutex);
  // Rows that carry a UID keep their local_path, as do rows in another state.
  catalog->db.Execute(
      "update file_part set local_path='' where account_id=? and state=4 and uid=''", {account});
}

void ForgetPartDigests(int account, const ProgramHome& home) {
  std::shared_ptr<Catalog> catalog = StoreBase::Keep(home);
  std::lock_guard<std::recursive_mutex> lock(catalog->mutex);
  // The file_part rows are untouched, so parts keep their state and lose just their digests.
  catalog->db.Execute("delete from part_digest where account_id=?", {account});
}

}  // namespace CatalogProbe
