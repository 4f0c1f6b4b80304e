/*
 * Keeps one account's waiting transfers in SQLite tables. An upload is both an upload_queue row
 * and state 1 on its file_part row; GetUpTasks lists it only while both hold, and FinishUpdateFile
 * ends both together. A download is a set of download_queue rows for one file and target path,
 * with an optional download_replace row beside them. AddDownTask writes these rows,
 * FinishDownloadPart removes queue rows part by part, and IsDownloadDone sees when none is left.
 * The replace row outlives the last part, so MayReplace has to be asked before DropDownload clears
 * it.
 */
#include "catalog/QueueStore.h"

namespace {

// A queue row names a part row; the part's record is read from there. Queued parts whose file
// the tree still names, in a folder that still exists (a part whose folder was deleted while it
// waited is left out).
constexpr const char* kUpTasks =
    "from upload_queue q join file_part t on t.account_id=q.account_id and "
    "t.file_id=q.file_id and t.part=q.part "
    "join file f on f.account_id=q.account_id and f.file_id=q.file_id "
    "join folder fo on fo.account_id=q.account_id and fo.id=f.folder_id "
    "where q.account_id=? and t.state=1";
// Unlike the upload list, this one keeps a part whose folder row is missing (left join) and does
// not look at the part's state: a download needs only the file's name row and its part rows.
constexpr const char* kDownTasks =
    "from download_queue q join file_part t on t.account_id=q.account_id and "
    "t.file_id=q.file_id and t.part=q.part "
    "join file f on f.account_id=q.account_id and f.file_id=q.file_id "
    "left join folder fo on fo.account_id=q.account_id and fo.id=f.folder_id "
    "where q.account_id=?";
// The part row's columns both queues read; an upload reads its source and the message to copy
// from, a download its target and the part's message.
constexpr const char* kPartColumns =
    "select t.file_id, t.part, t.name, t.size, t.time, t.md5, t.total_size, t.total_part, "
    "t.state, f.file_name, f.folder_id, ";

}  // namespace

bool QueueStore::AddCancelledUpload(int file_id, const std::string& content) {
  return Guarded("AddCancelledUpload", false, [&] {
    db_.Execute("insert into cancelled(account_id, file_id, content) values(?, ?, ?)",
                {account_id_, file_id, content});
    return true;
  });
}

// Adds to `uploads` without clearing it; equal rows merge in the set.
bool QueueStore::GetCancelledUploads(std::set<std::pair<int, std::string>>& uploads) {
  return Guarded("GetCancelledUploads", false, [&] {
    for (SqlQuery q =
             db_.Query("select file_id, content from cancelled where account_id=?", {account_id_});
         !q.Eof(); q.Next())
      uploads.insert({q.Int(0), q.Text(1)});
    return true;
  });
}

// Reads the part states, not upload_queue, so it also gives files that GetUpTasks leaves out
// because their folder is gone.
bool QueueStore::GetQueuedFiles(std::set<int>& file_ids) {
  return Guarded("GetQueuedFiles", false, [&] {
    for (SqlQuery q =
             db_.Query("select distinct file_id from file_part where account_id=? and state=1",
                       {account_id_});
         !q.Eof(); q.Next())
      file_ids.insert(q.Int(0));
    return true;
  });
}

// `sql` must have exactly one "?", for the account, and must name its columns uid, full_name and
// local_path, since both queues are read here by column name. Tasks are appended to what the
// vector already holds.
void QueueStore::ReadTasks(const std::string& sql, std::vector<FileInfo>& tasks) {
  for (SqlQuery query = db_.Query(sql, {account_id_}); !query.Eof(); query.Next()) {
    FileInfo task;
    ReadPartColumns(query, task);
    // The name comes from the file row, not from the part's own t.name. Folder names end in a
    // backslash, so "\docs\" and "a.txt" join to "\docs\a.txt" without a separator.
    task.name = query.Text("file_name");
    task.folder_id = query.Int("folder_id");
    task.path = query.Text("full_name") + task.name;
    task.local_path = query.Text("local_path");
    tasks.push_back(task);
  }
}

bool QueueStore::GetUpTasks(std::vector<FileInfo>& tasks) {
  return Guarded("GetUpTasks", false, [&] {
    // Here uid is the message to copy from (source_uid), not the part's own. Ordering by rowid
    // follows the order in which the queue rows were put in.
    ReadTasks(std::string(kPartColumns) + "t.local_path, q.source_uid as uid, fo.full_name " +
                  kUpTasks + " order by q.rowid",
              tasks);
    return true;
  });
}

bool QueueStore::HasQueuedTransfers(bool& any) {
  return Guarded("HasQueuedTransfers", false, [&] {
    // Each half has its own account "?", hence the id twice. Built from the same clauses as the
    // two lists, so a row those lists would skip does not count as waiting.
    SqlQuery query = db_.Query(std::string("select exists(select 1 ") + kUpTasks +
                                   ") or exists(select 1 " + kDownTasks + ")",
                               {account_id_, account_id_});
    if (query.Eof()) return false;
    any = query.Int(0) != 0;
    return true;
  });
}

bool QueueStore::FinishUpdateFile(const FileInfo& part, bool counted) {
  return Guarded("FinishUpdateFile", false, [&] {
    SqlTransaction transaction(db_);
    // The state test lets only a waiting part move to 4: a part that is already 0 (stored) or 3
    // (deleted) keeps its state, though its queue row still goes.
    db_.Execute(
        "update file_part set state=4 where account_id=? and file_id=? and part=? and state=1",
        {account_id_, part.file_id, part.part});
    db_.Execute("delete from upload_queue where account_id=? and file_id=? and part=?",
                {account_id_, part.file_id, part.part});
    if (counted) CountChange();
    transaction.Commit();
    return true;
  });
}

bool QueueStore::AddDownTask(const std::string& path, const std::string& local_path, int selector,
                             bool replace) {
  int folder_id = 0, file_id = 0;
  if (!FindFile(path, folder_id, file_id)) return false;
  // Any other selector succeeds without queueing anything, but only after the path was found.
  if (selector != kDownloadSelector) return true;
  return Guarded("AddDownTask", false, [&] {
    SqlTransaction transaction(db_);
    // Asked again for the same target, the download starts over instead of running twice.
    db_.Execute("delete from download_queue where account_id=? and file_id=? and local_path=?",
                {account_id_, file_id, local_path});
    int added = db_.Execute(
        "insert into download_queue(account_id, file_id, part, local_path) select account_id, "
        "file_id, part, ? from file_part where account_id=? and file_id=?",
        {local_path, account_id_, file_id});
    // The latest request decides: asked first with `replace` and then without, the download may no
    // longer replace the file.
    db_.Execute("delete from download_replace where account_id=? and file_id=? and local_path=?",
                {account_id_, file_id, local_path});
    if (replace)
      db_.Execute("insert into download_replace(account_id, file_id, local_path) values(?, ?, ?)",
                  {account_id_, file_id, local_path});
    transaction.Commit();
    // False when the file has no part rows, as there is nothing to fetch.
    return added > 0;
  });
}

bool QueueStore::GetDownTasks(std::vector<FileInfo>& tasks) {
  // Two targets of one file interleave: file 7 with two parts comes as part 1, 1, 2, 2. A missing
  // folder row puts the file under the root, "\".
  return Guarded("GetDownTasks", false, [&] {
    // The file's disk path comes along for what the transfer status shows.
    ReadTasks(std::string(kPartColumns) +
                  "q.local_path, t.uid, coalesce(fo.full_name, '\\') as full_name " + kDownTasks +
                  " order by q.file_id, q.part",
              tasks);
    return true;
  });
}

bool QueueStore::FinishDownloadPart(const FileInfo& part) {
  return Guarded("FinishDownloadPart", false, [&] {
    db_.Execute(
        "delete from download_queue where account_id=? and file_id=? and part=? and "
        "local_path=?",
        {account_id_, part.file_id, part.part, part.local_path});
    return true;
  });
}

bool QueueStore::DropDownload(int file_id, const std::string& local_path) {
  return Guarded("DropDownload", false, [&] {
    SqlTransaction transaction(db_);
    // A table name cannot be bound to "?", so it is formatted in from this fixed list, while the
    // values stay bound.
    for (const char* table : {"download_queue", "download_replace"})
      db_.Execute(
          SqlFormat("delete from %s where account_id=? and file_id=? and local_path=?", table),
          {account_id_, file_id, local_path});
    transaction.Commit();
    return true;
  });
}

bool QueueStore::MayReplace(int file_id, const std::string& local_path, bool& replace) {
  return Guarded("MayReplace", false, [&] {
    SqlQuery query = db_.Query(
        "select count(*) from download_replace where account_id=? and file_id=? and "
        "local_path=?",
        {account_id_, file_id, local_path});
    replace = !query.Eof() && query.Int(0) > 0;
    return !query.Eof();
  });
}

// Looks at the whole target and ignores part.part. A download that was never queued, or was
// dropped, also counts as done.
bool QueueStore::IsDownloadDone(const FileInfo& part) {
  return Guarded("IsDownloadDone", false, [&] {
    SqlQuery query = db_.Query(
        "select count(*) from download_queue where account_id=? and file_id=? and "
        "local_path=?",
        {account_id_, part.file_id, part.local_path});
    return !query.Eof() && query.Int(0) == 0;
  });
}

bool QueueStore::AddUpFolderCount() {
  return Guarded("AddUpFolderCount", false, [&] {
    CountChange();
    return true;
  });
}

// Without a table_state row `count` keeps the caller's value and the result is still true, so set
// it beforehand.
bool QueueStore::GetUpFolderCount(int& count) {
  return Guarded("GetUpFolderCount", false, [&] {
    SqlQuery query = db_.Query("select * from table_state where account_id=?", {account_id_});
    if (!query.Eof()) count = query.Int("changes");
    return true;
  });
}

bool QueueStore::SubUpFolderCount(int count) {
  return Guarded("SubUpFolderCount", false, [&] {
    SqlTransaction transaction(db_);
    // Subtracts instead of zeroing, so changes counted meanwhile stay: 5 less 3 leaves 2. Taking 5
    // from 3 stops at 0.
    db_.Execute("update table_state set changes=max(0, changes-?) where account_id=?",
                {count, account_id_});
    transaction.Commit();
    return true;
  });
}
