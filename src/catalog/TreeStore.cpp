/*
 * Keeps one account's folders and files as rows of the SQL catalog. The file row says in which
 * folder and under which name a file appears, while its file_part rows, numbered from 1, hold
 * sizes, states and mailbox UIDs. Calls given a path first turn it into ids, then run their SQL
 * inside Guarded, which holds the connection's mutex and turns a DbError into a failed result.
 * Work that must change several tables together sits in a SqlTransaction. Folders are linked by
 * parent_id; full_name is derived from that chain, so a folder move has to be followed by
 * RebuildFullNames.
 */
#include "catalog/TreeStore.h"

#include <algorithm>
#include <random>
#include <set>

namespace {

// Both limits are themselves allowed. AddFile tests this before InsertNewFile divides the file's
// total size by the part size.
bool ValidPartSize(int64_t bytes) { return bytes >= kMinPartBytes && bytes <= kMaxPartBytes; }

// Reads by column name, so it works on any `select *` from folder, whatever the order of the
// table's columns.
FolderInfo ReadFolder(const SqlQuery& query) {
  FolderInfo folder;
  folder.id = query.Int("id");
  folder.name = query.Text("name");
  folder.parent_id = query.Int("parent_id");
  folder.full_name = query.Text("full_name");
  folder.time = query.Int64("time");
  return folder;
}

}  // namespace

// The generator is thread_local because std::mt19937 may not be shared between threads without a
// lock. Both ends of the distribution are included, so ids run from 16777216 to 1073741823.
int TreeStore::RandomId() {
  static thread_local std::mt19937 random{std::random_device{}()};
  return std::uniform_int_distribution<int>(kFirstRandomId, kLastRandomId)(random);
}

// Lists one folder without its subfolders. The join on part=1 gives one row for each file however
// many parts it has, and rows in state 3 are left out.
bool TreeStore::GetFiles(const std::string& full_name, std::vector<FileInfo>& files) {
  int folder_id = 0;
  if (!GetFolderId(full_name, folder_id)) return false;
  return Guarded("GetFiles", false, [&] {
    const char* sql =
        "select * from file_part m, file f where m.account_id=? and "
        "f.account_id=m.account_id and f.file_id=m.file_id and m.part=1 and "
        "f.folder_id=? and state!=3";
    // Rows are appended, so entries already in the caller's vector stay, and a failure halfway
    // leaves the rows read until then.
    for (SqlQuery query = db_.Query(sql, {account_id_, folder_id}); !query.Eof(); query.Next()) {
      FileInfo file;
      ReadPartColumns(query, file);
      file.name = query.Text("file_name");
      file.state = query.Int("state");
      files.push_back(file);
    }
    return true;
  });
}

// Ids are drawn at random, so that installations adding files at the same time do not hand out
// the same id; the range leaves room below 2^31 for installations that count up from the top.
int TreeStore::NextFileId() {
  // An id counts as used while either table knows it. The file table alone would not do:
  // SetFileStateById deletes the file row of a deleted file but leaves its part rows, and a new
  // file with that id would be mixed up with them.
  for (;;) {
    int id = RandomId();
    const char* const kUses[] = {"select 1 from file_part where account_id=? and file_id=?",
                                 "select 1 from file where account_id=? and file_id=?"};
    bool used = false;
    for (const char* use : kUses) used = used || !db_.Query(use, {account_id_, id}).Eof();
    if (!used) return id;
  }
}

// FindFile turns the path into an id, then part 1 stands for the whole file. False means that the
// path is unknown, that the file or its first part has no row, or that the catalog failed; the
// caller cannot tell these apart.
bool TreeStore::GetFileInfo(const std::string& path, FileInfo& file) {
  int folder_id = 0, file_id = 0;
  if (!FindFile(path, folder_id, file_id)) return false;
  return Guarded("GetFileInfo", false, [&] {
    SqlQuery query = db_.Query(
        "select * from file_part m, file f where m.account_id=? and "
        "f.account_id=m.account_id and f.file_id=m.file_id and m.file_id=? and m.part=1",
        {account_id_, file_id});
    if (query.Eof()) return false;
    ReadPartColumns(query, file);
    file.name = query.Text("name");
    file.local_path = query.Text("local_path");
    file.folder_id = query.Int("folder_id");
    file.state = query.Int("state");
    file.kind = 1;
    return true;
  });
}

// Has two uses. With is_new it makes a whole file, all its part rows and queue entries at once;
// otherwise it records one part that has reached the mailbox, and `source` and `part_md5s` are
// ignored.
bool TreeStore::AddFile(FileInfo& file, bool is_new, const SourceIdentity* source,
                        const std::vector<std::string>* part_md5s) {
  // The sizes are checked before the transaction starts, so a refused file leaves no trace in the
  // catalog. An already stored part skips the check, since its sizes are not used to work out a
  // split.
  if (is_new &&
      (!ValidPartSize(file.size) || file.total_size < 0 || file.total_size > kMaxFileSize)) {
    VLOG(LOG_ERROR, "AddFile error.msg=part size %lld or file size %lld out of range",
         static_cast<long long>(file.size), static_cast<long long>(file.total_size));
    return false;
  }
  return Guarded("AddFile", false, [&] {
    // Commit is reached only after each statement has succeeded. A DbError on the way leaves the
    // block before it, so a file is never committed with some of its parts or without its queue
    // entries.
    SqlTransaction transaction(db_);
    if (is_new) {
      InsertNewFile(file);
      // A row left by an earlier file of the same id must not describe this one.
      for (const char* table : {"source", "part_digest"})
        db_.Execute(SqlFormat("delete from %s where account_id=? and file_id=?", table),
                    {account_id_, file.file_id});
      // The vector counts from 0 and parts count from 1: element 0 is stored as part 1. Without a
      // vector the loop does not run, and GetPartDigest later gives an empty digest.
      for (size_t i = 0; part_md5s != nullptr && i < part_md5s->size(); ++i)
        db_.Execute("insert into part_digest(account_id, file_id, part, md5) values(?, ?, ?, ?)",
                    {account_id_, file.file_id, static_cast<int>(i) + 1, (*part_md5s)[i]});
      // The absence of this row carries meaning: GetSourceIdentity then reports `found` as false.
      if (source != nullptr)
        db_.Execute(
            "insert into source(account_id, file_id, size, mtime, inode, device) "
            "values(?, ?, ?, ?, ?, ?)",
            {account_id_, file.file_id, source->size, source->mtime_ns, source->inode,
             source->device});
    } else {
      RecordStoredPart(file);
    }
    transaction.Commit();
    return true;
  });
}

bool TreeStore::GetPartDigest(int file_id, int part, std::string& md5) {
  return Guarded("GetPartDigest", false, [&] {
    SqlQuery query =
        db_.Query("select md5 from part_digest where account_id=? and file_id=? and part=?",
                  {account_id_, file_id, part});
    md5 = query.Eof() ? std::string() : query.Text(0);
    return true;
  });
}

// Has no Guarded of its own and raises DbError, so it must run inside AddFile's guard and
// transaction. It writes the new file_id and total_part back into `file` for the caller.
void TreeStore::InsertNewFile(FileInfo& file) {
  RequireFreeName(file.folder_id, file.name);
  file.file_id = NextFileId();
  const int64_t part_size = file.size;
  const int64_t remainder = file.total_size % part_size;
  // An empty file still gets one (empty) part, so that it is listed and can be downloaded.
  file.total_part = file.total_size == 0
                        ? 1
                        : static_cast<int>(file.total_size / part_size + (remainder != 0 ? 1 : 0));
  // Every part has the full part size except a shorter last one. With a total of 25 and a part
  // size of 10 the remainder is 5, giving 3 parts of 10, 10 and 5; a total of 20 has remainder 0
  // and gives 2 full parts. For an empty file the remainder is 0 too, so its single part would get
  // the full size if the next step did not set it to 0.
  for (int part = 1; part <= file.total_part; ++part) {
    int64_t size = part == file.total_part && remainder != 0 ? remainder : part_size;
    if (file.total_size == 0) size = 0;
    // Each row repeats the values of the whole file (name, md5, total size, part count), which
    // lets the other methods read them from part 1 alone. The rows start in state 1, the state
    // IsUploadDone counts.
    db_.Execute(
        "insert into file_part(account_id, uid, file_id, name, size, time, md5, total_size, part, "
        "total_part, local_path, state) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        {account_id_, file.uid, file.file_id, file.name, static_cast<long long>(size),
         static_cast<long long>(file.time), file.md5, static_cast<long long>(file.total_size), part,
         file.total_part, file.local_path});
    db_.Execute("insert into upload_queue(account_id, file_id, part) values(?, ?, ?)",
                {account_id_, file.file_id, part});
  }
  db_.Execute("insert into file(account_id, file_id, folder_id, file_name) values(?, ?, ?, ?)",
              {account_id_, file.file_id, file.folder_id, file.name});
}

bool TreeStore::SetFileState(const std::string& path, int state) {
  int folder_id = 0, file_id = 0;
  return FindFile(path, folder_id, file_id) && SetFileStateById(file_id, state);
}

// Sets the state on all parts of the file together. An id without rows also gives true, because an
// update that matches nothing is no error in SQL.
bool TreeStore::SetFileStateById(int file_id, int state) {
  return Guarded("SetFileState", false, [&] {
    SqlTransaction transaction(db_);
    db_.Execute("update file_part set state=? where account_id=? and file_id=?",
                {state, account_id_, file_id});
    // A deleted file is no longer fetched for anyone, and its name is free at once (its part
    // rows stay until the folder table that leaves it out is published).
    if (state == kPartDeleted) {
      db_.Execute("delete from download_queue where account_id=? and file_id=?",
                  {account_id_, file_id});
      db_.Execute("delete from file where account_id=? and file_id=?", {account_id_, file_id});
    }
    transaction.Commit();
    return true;
  });
}

// Moves or renames by changing the file row alone: the id, the part rows and the stored content
// stay as they are. The destination folder must exist already, and `destination` names the file
// itself, not the folder to put it in.
bool TreeStore::MoveFile(const std::string& source, const std::string& destination) {
  std::string source_folder, source_name, folder, name;
  if (!SplitPath(source, source_folder, source_name) || !SplitPath(destination, folder, name))
    return false;
  int folder_id = 0;
  FileInfo file;
  if (!GetFolderId(folder, folder_id) || !GetFileInfo(source, file)) return false;
  return Guarded("MoveFile", false, [&] {
    if (folder_id != file.folder_id || name != file.name) RequireFreeName(folder_id, name);
    db_.Execute("update file set file_name=?, folder_id=? where account_id=? and file_id=?",
                {name, folder_id, account_id_, file.file_id});
    return true;
  });
}

bool TreeStore::DelPendingFiles() {
  return Guarded("DelPendingFiles", false, [&] {
    SqlTransaction transaction(db_);
    std::string ids;
    const char* sql = "select * from file_part where account_id=? and state=3 and uid=''";
    // The ids are collected before anything is deleted, so no row disappears under the running
    // query. A file with several matching parts is listed several times, as in "7,7,9", which an
    // SQL `in` list accepts.
    for (SqlQuery query = db_.Query(sql, {account_id_}); !query.Eof(); query.Next())
      ids += (ids.empty() ? "" : ",") + std::to_string(query.Int("file_id"));
    if (!ids.empty()) {
      db_.Execute(SqlFormat("delete from file_part where account_id=%d and file_id in(%s)",
                            account_id_, ids.c_str()));
      db_.Execute(SqlFormat("delete from file where account_id=%d and file_id in(%s)", account_id_,
                            ids.c_str()));
    }
    transaction.Commit();
    return true;
  });
}

// Done means that no part is left in state 1. A file without part rows therefore counts as done as
// well, while a catalog failure gives false.
bool TreeStore::IsUploadDone(int file_id) {
  return Guarded("IsUploadDone", false, [&] {
    SqlQuery query =
        db_.Query("select count(*) from file_part where account_id=? and state=1 and file_id=?",
                  {account_id_, file_id});
    return !query.Eof() && query.Int(0) == 0;
  });
}

bool TreeStore::GetPartState(int file_id, int part, int& state) {
  return Guarded("GetPartState", false, [&] {
    SqlQuery query =
        db_.Query("select state from file_part where account_id=? and file_id=? and part=?",
                  {account_id_, file_id, part});
    state = query.Eof() ? -1 : query.Int(0);
    return true;
  });
}

bool TreeStore::GetPartUid(int file_id, int part, std::string& uid) {
  return Guarded("GetPartUid", false, [&] {
    SqlQuery query =
        db_.Query("select uid from file_part where account_id=? and file_id=? and part=?",
                  {account_id_, file_id, part});
    uid = query.Eof() ? std::string() : query.Text(0);
    return true;
  });
}

bool TreeStore::GetNamedParts(std::vector<FileInfo>& parts) {
  return Guarded("GetNamedParts", false, [&] {
    const int n = account_id_;
    // The left join keeps files that have no part rows, and coalesce turns their nulls into 0 or
    // an empty text, so that the columns can be read as for other files. The order keeps the parts
    // of one file next to each other.
    const char* sql =
        "select f.file_id as file_id, f.folder_id, f.file_name, coalesce(m.part, 0) as "
        "part, coalesce(m.total_part, 0) as total_part, coalesce(m.size, 0) as size, "
        "coalesce(m.total_size, 0) as total_size, coalesce(m.md5, '') as md5, "
        "coalesce(m.uid, '') as uid, coalesce(m.state, 0) as state, "
        "coalesce(m.time, 0) as time from file f left join file_part m on "
        "m.account_id=f.account_id and m.file_id=f.file_id where f.account_id=? order "
        "by f.file_id, m.part";
    for (SqlQuery q = db_.Query(sql, {n}); !q.Eof(); q.Next()) {
      FileInfo part;
      ReadPartColumns(q, part);
      part.folder_id = q.Int("folder_id");
      part.name = q.Text("file_name");
      part.state = q.Int("state");
      parts.push_back(part);
    }
    return true;
  });
}

bool TreeStore::GetFileParts(int file_id, std::vector<FileInfo>& parts) {
  return Guarded("GetFileParts", false, [&] {
    for (SqlQuery q =
             db_.Query("select * from file_part where account_id=? and file_id=? order by part",
                       {account_id_, file_id});
         !q.Eof(); q.Next()) {
      FileInfo part;
      ReadPartColumns(q, part);
      part.local_path = q.Text("local_path");
      part.state = q.Int("state");
      parts.push_back(part);
    }
    return true;
  });
}

bool TreeStore::GetAllFileEntries(std::vector<std::pair<int, FileEntry>>& entries) {
  return Guarded("GetAllFileEntries", false, [&] {
    const int n = account_id_;
    // A file shows the time it was stored with, the same in every installation.
    std::string sql = SqlFormat(
        "select f.folder_id, f.file_name, m.total_size, %s, m.state from file_part m, file f "
        "where m.account_id=%d and f.account_id=m.account_id and f.file_id=m.file_id and "
        "m.part=1 and m.state!=3",
        StoredTimeSql("m").c_str(), n);
    // The columns are read by position, as the time is an SQL expression rather than a plain
    // column. A change to the select list must be matched here: 0 is the folder id that becomes
    // the pair's first half, 1 the name, 2 the size, 3 the time and 4 the state.
    for (SqlQuery query = db_.Query(sql); !query.Eof(); query.Next()) {
      FileEntry entry{query.Text(1), 1, query.Int64(2), query.Int64(3), query.Int(4)};
      entries.emplace_back(query.Int(0), std::move(entry));
    }
    return true;
  });
}

// A missing folder and a catalog failure both give false, and `folder` is untouched in either
// case. BuildFullName relies on this to stop at a parent that does not exist.
bool TreeStore::GetFolderById(int id, FolderInfo& folder) {
  return Guarded("GetFolderById", false, [&] {
    SqlQuery query =
        db_.Query("select * from folder where account_id=? and id=?", {account_id_, id});
    if (query.Eof()) return false;
    folder = ReadFolder(query);
    return true;
  });
}

bool TreeStore::GetAllFolders(std::map<std::string, FolderInfo>& folders) {
  return Guarded("GetAllFolders", false, [&] {
    const char* sql = "select * from folder where account_id=?";
    for (SqlQuery query = db_.Query(sql, {account_id_}); !query.Eof(); query.Next()) {
      FolderInfo folder = ReadFolder(query);
      folders[folder.full_name] = folder;
    }
    return true;
  });
}

// Fills in folder.id and folder.full_name for the caller. The parent must exist, because the full
// name is built on the parent's: a folder "b" under "\a\" becomes "\a\b\".
bool TreeStore::AddFolder(FolderInfo& folder) {
  FolderInfo parent;
  if (!GetFolderById(folder.parent_id, parent)) return false;
  folder.full_name = parent.full_name + folder.name + "\\";
  return Guarded("AddFolder", false, [&] {
    RequireFreeName(folder.parent_id, folder.name);
    // Draws again while the account already has a folder with this id.
    do {
      folder.id = RandomId();
    } while (
        !db_.Query("select 1 from folder where account_id=? and id=?", {account_id_, folder.id})
             .Eof());
    db_.Execute(
        "insert into folder(account_id, id, name, parent_id, full_name, time) "
        "values(?, ?, ?, ?, ?, ?)",
        {account_id_, folder.id, folder.name, folder.parent_id, folder.full_name,
         static_cast<long long>(folder.time)});
    return true;
  });
}

// Takes the path without a closing backslash and adds the one that stored full names end with. It
// deletes that single folder row; rows of subfolders and files are not touched, and an unknown
// path gives true.
bool TreeStore::DelFolder(const std::string& path) {
  return Guarded("DelFolder", false, [&] {
    db_.Execute("delete from folder where account_id=? and full_name=?",
                {account_id_, (path + "\\")});
    return true;
  });
}

int TreeStore::CountFolders() {
  int count = 0;
  const bool read = Guarded("CountFolders", false, [&] {
    SqlQuery query = db_.Query("select count(*) from folder where account_id=?", {account_id_});
    if (!query.Eof()) count = query.Int(0);
    return true;
  });
  return read ? count : 0;  // no steps: a walk that needs them fails
}

bool TreeStore::BuildFullName(int id, std::string& full_name) {
  return BuildFullName(id, full_name, CountFolders());
}

// A chain longer than the number of folders can only be a cycle, so the walk stops there.
bool TreeStore::BuildFullName(int id, std::string& full_name, int max_steps) {
  // Walks from the folder up to the root and puts each name in front: for "b" under "a" the text
  // grows from "b\" to "a\b\", and the root adds the leading backslash to give "\a\b\". With 3
  // folders in all, steps 0, 1 and 2 reach b, a and the root, so the count has to include the
  // root. `full_name` is written only on success.
  std::string text;
  for (int steps = 0;; ++steps) {
    if (steps >= max_steps) return false;
    FolderInfo folder;
    if (!GetFolderById(id, folder)) return false;
    if (folder.name == "\\") break;
    text = folder.name + "\\" + text;
    id = folder.parent_id;
  }
  full_name = "\\" + text;
  return true;
}

// Works out each full name afresh from the parent links, not from the old text. The map is a copy
// read beforehand, so the updates do not disturb the loop, and its size serves as the step limit
// for all the walks.
bool TreeStore::RebuildFullNames() {
  std::map<std::string, FolderInfo> folders;
  if (!GetAllFolders(folders)) return false;
  int max_steps = static_cast<int>(folders.size());
  for (const auto& entry : folders) {
    const FolderInfo& folder = entry.second;
    // Id 1 keeps the name it has. AddFolder draws ids from 2^24 upwards, so no folder made there
    // can have it.
    if (folder.id == 1) continue;
    std::string full_name;
    if (!BuildFullName(folder.id, full_name, max_steps)) return false;
    bool updated = Guarded("RebuildFullNames", false, [&] {
      db_.Execute("update folder set full_name=? where account_id=? and id=?",
                  {full_name, account_id_, folder.id});
      return true;
    });
    if (!updated) return false;
  }
  return true;
}

bool TreeStore::MoveFolder(const std::string& source, const std::string& destination) {
  std::string source_parent, source_name, parent_full, new_name;
  if (!SplitPath(source, source_parent, source_name) ||
      !SplitPath(destination, parent_full, new_name))
    return false;
  // The closing backslash makes the prefix test below compare whole names. Moving "\a" to "\ab\x"
  // is allowed, since "\ab\" does not begin with "\a\", while moving it to "\a\x" is refused.
  std::string source_full = source + "\\";
  std::string destination_full = destination + "\\";
  int id = 0;
  if (GetFolderId(destination_full, id)) {
    VLOG(LOG_ERROR, "MoveFolder refused: %s exists", destination.c_str());
    return false;
  }
  // A folder cannot become its own descendant: the parent chain would become a cycle.
  if (parent_full.compare(0, source_full.size(), source_full) == 0) {
    VLOG(LOG_ERROR, "MoveFolder refused: %s is inside %s", destination.c_str(), source.c_str());
    return false;
  }
  int parent_id = 0;
  if (!GetFolderId(parent_full, parent_id)) return false;
  bool moved = Guarded("MoveFolder", false, [&] {
    if (parent_full != source_parent || new_name != source_name)
      RequireFreeName(parent_id, new_name);
    db_.Execute(
        "update folder set name=?, full_name=?, parent_id=? where account_id=? and full_name=?",
        {new_name, destination_full, parent_id, account_id_, source_full});
    return true;
  });
  // The update changed one row. Folders below it still point to the right parent by id, but their
  // full names begin with the old path until they are rebuilt.
  return moved && RebuildFullNames();
}

// `found` is cleared first, so it is false after a failure too. A file without a source row is a
// normal answer: the result is true and `source` stays unchanged.
bool TreeStore::GetSourceIdentity(int file_id, SourceIdentity& source, bool& found) {
  found = false;
  return Guarded("GetSourceIdentity", false, [&] {
    SqlQuery q =
        db_.Query("select size, mtime, inode, device from source where account_id=? and file_id=?",
                  {account_id_, file_id});
    if (q.Eof()) return true;
    source = SourceIdentity{q.Int64(0), q.Int64(1), q.Int64(2), q.Int64(3)};
    found = true;
    return true;
  });
}

// The md5 must match as well as the id, so a caller asking about other content gets 0 instead of
// the time of what is stored. A failed query gives 0 too.
int64_t TreeStore::GetStoredTime(int file_id, const std::string& md5) {
  int64_t time = 0;
  const bool read = Guarded("GetStoredTime", false, [&] {
    SqlQuery q = db_.Query(SqlFormat("select %s from file_part m where m.account_id=? and "
                                     "m.file_id=? and m.part=1 and m.md5=?",
                                     StoredTimeSql("m").c_str()),
                           {account_id_, file_id, md5});
    if (!q.Eof()) time = q.Int64(0);
    return true;
  });
  return read ? time : 0;
}

// Looks for the first gap: with rows for parts 1, 2 and 4 and a total of 4, the result is 3. Row
// numbers above total_part are ignored, and a total of 0 reports nothing missing. If the query
// fails, `missing` keeps the caller's value.
bool TreeStore::GetMissingPart(int file_id, int total_part, int& missing) {
  return Guarded("GetMissingPart", false, [&] {
    std::set<int> parts;
    for (SqlQuery query = db_.Query("select part from file_part where account_id=? and file_id=?",
                                    {account_id_, file_id});
         !query.Eof(); query.Next())
      parts.insert(query.Int(0));
    missing = 0;
    for (int part = 1; part <= total_part && missing == 0; ++part)
      if (parts.count(part) == 0) missing = part;
    return true;
  });
}
