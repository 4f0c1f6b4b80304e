#include "catalog/QueueStore.h"

namespace {

// Queued parts whose file the tree still names, in a folder that still exists (a part whose
// folder was deleted while it waited is left out).
constexpr const char* kUpTasks =
    "from task_file_up t join ftable f on f.account_id=t.account_id and f.file_id=t.file_id "
    "join folder fo on fo.account_id=t.account_id and fo.id=f.folder_id "
    "where t.account_id=? and t.stat=1";
constexpr const char* kDownTasks =
    "from task_file_down t join ftable f on f.account_id=t.account_id and f.file_id=t.file_id "
    "left join folder fo on fo.account_id=t.account_id and fo.id=f.folder_id "
    "where t.account_id=?";

}  // namespace

bool QueueStore::AddCancelledUpload(int file_id, const std::string& content) {
  return Guarded("AddCancelledUpload", false, [&] {
    db_.Execute("insert into cancelled(account_id, file_id, content) values(?, ?, ?)",
                {account_id_, file_id, content});
    return true;
  });
}

bool QueueStore::GetCancelledUploads(std::set<std::pair<int, std::string>>& uploads) {
  return Guarded("GetCancelledUploads", false, [&] {
    for (SqlQuery q =
             db_.Query("select file_id, content from cancelled where account_id=?", {account_id_});
         !q.Eof(); q.Next())
      uploads.insert({q.Int(0), q.Text(1)});
    return true;
  });
}

bool QueueStore::GetLocalUploads(std::set<int>& file_ids) {
  return Guarded("GetLocalUploads", false, [&] {
    const char* sql = "select distinct file_id from mail where account_id=? and stat in (1, 4)";
    for (SqlQuery q = db_.Query(sql, {account_id_}); !q.Eof(); q.Next()) file_ids.insert(q.Int(0));
    return true;
  });
}

bool QueueStore::GetQueuedFiles(std::set<int>& file_ids) {
  return Guarded("GetQueuedFiles", false, [&] {
    for (SqlQuery q = db_.Query("select distinct file_id from mail where account_id=? and stat=1",
                                {account_id_});
         !q.Eof(); q.Next())
      file_ids.insert(q.Int(0));
    return true;
  });
}

void QueueStore::ReadTasks(const std::string& sql, std::vector<FileInfo>& tasks) {
  for (SqlQuery query = db_.Query(sql, {account_id_}); !query.Eof(); query.Next()) {
    FileInfo task;
    ReadPartColumns(query, task);
    task.name = query.Text("file_name");
    task.folder_id = query.Int("folder_id");
    task.path = query.Text("full_name") + task.name;
    task.local_fn = query.Text("local_fn");
    tasks.push_back(task);
  }
}

bool QueueStore::GetUpTasks(std::vector<FileInfo>& tasks) {
  return Guarded("GetUpTasks", false, [&] {
    ReadTasks(std::string("select t.*, f.file_name, f.folder_id, fo.full_name ") + kUpTasks, tasks);
    return true;
  });
}

bool QueueStore::HasQueuedTransfers(bool& any) {
  return Guarded("HasQueuedTransfers", false, [&] {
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
    db_.Execute("update mail set stat=4 where account_id=? and file_id=? and part=? and stat=1",
                {account_id_, part.file_id, part.part});
    db_.Execute(
        "delete from task_file_up where account_id=? and file_id=? and part=? and "
        "stat=1",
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
  if (selector != kDownloadSelector) return true;
  return Guarded("AddDownTask", false, [&] {
    SqlTransaction transaction(db_);
    // Asked again for the same target, the download starts over instead of running twice.
    db_.Execute("delete from task_file_down where account_id=? and file_id=? and local_fn=?",
                {account_id_, file_id, local_path});
    int added = db_.Execute(
        "insert into task_file_down(account_id, mail_id, file_id, name, size, time, md5, "
        "total_size, part, total_part, local_fn, stat) select account_id, mail_id, file_id, "
        "name, size, time, md5, total_size, part, total_part, ?, stat from mail "
        "where account_id=? and file_id=?",
        {local_path, account_id_, file_id});
    db_.Execute("delete from down_replace where account_id=? and file_id=? and local_fn=?",
                {account_id_, file_id, local_path});
    if (replace)
      db_.Execute("insert into down_replace(account_id, file_id, local_fn) values(?, ?, ?)",
                  {account_id_, file_id, local_path});
    transaction.Commit();
    return added > 0;
  });
}

bool QueueStore::GetDownTasks(std::vector<FileInfo>& tasks) {
  return Guarded("GetDownTasks", false, [&] {
    // The file's disk path comes along for what the transfer status shows.
    ReadTasks(std::string("select t.*, f.file_name, f.folder_id, coalesce(fo.full_name, '\\') "
                          "as full_name ") +
                  kDownTasks + " order by t.file_id, t.part",
              tasks);
    return true;
  });
}

bool QueueStore::FinishDownloadPart(const FileInfo& part) {
  return Guarded("FinishDownloadPart", false, [&] {
    db_.Execute(
        "delete from task_file_down where account_id=? and file_id=? and part=? and "
        "local_fn=?",
        {account_id_, part.file_id, part.part, part.local_fn});
    return true;
  });
}

bool QueueStore::DropDownload(int file_id, const std::string& local_fn) {
  return Guarded("DropDownload", false, [&] {
    SqlTransaction transaction(db_);
    for (const char* table : {"task_file_down", "down_replace"})
      db_.Execute(
          SqlFormat("delete from %s where account_id=? and file_id=? and local_fn=?", table),
          {account_id_, file_id, local_fn});
    transaction.Commit();
    return true;
  });
}

bool QueueStore::MayReplace(int file_id, const std::string& local_fn, bool& replace) {
  return Guarded("MayReplace", false, [&] {
    SqlQuery query = db_.Query(
        "select count(*) from down_replace where account_id=? and file_id=? and "
        "local_fn=?",
        {account_id_, file_id, local_fn});
    replace = !query.Eof() && query.Int(0) > 0;
    return !query.Eof();
  });
}

bool QueueStore::IsDownloadDone(const FileInfo& part) {
  return Guarded("IsDownloadDone", false, [&] {
    SqlQuery query = db_.Query(
        "select count(*) from task_file_down where account_id=? and file_id=? and "
        "local_fn=?",
        {account_id_, part.file_id, part.local_fn});
    return !query.Eof() && query.Int(0) == 0;
  });
}

bool QueueStore::AddUpFolderCount() {
  return Guarded("AddUpFolderCount", false, [&] {
    CountChange();
    return true;
  });
}

bool QueueStore::GetUpFolderCount(int& count) {
  return Guarded("GetUpFolderCount", false, [&] {
    SqlQuery query = db_.Query("select * from task_folder where account_id=?", {account_id_});
    if (!query.Eof()) count = query.Int("up_count");
    return true;
  });
}

bool QueueStore::SubUpFolderCount(int count) {
  return Guarded("SubUpFolderCount", false, [&] {
    SqlTransaction transaction(db_);
    db_.Execute("update task_folder set up_count=max(0, up_count-?) where account_id=?",
                {count, account_id_});
    transaction.Commit();
    return true;
  });
}

bool QueueStore::GetFolderTask(FolderTaskInfo& task) {
  task = FolderTaskInfo{};
  return Guarded("GetFolderTask", false, [&] {
    SqlQuery query = db_.Query("select * from task_folder where account_id=?", {account_id_});
    if (query.Eof()) return true;
    task.up_count = query.Int("up_count");
    task.file_id = query.Int("file_id");
    task.mail_id = query.Text("mail_id");
    return true;
  });
}

