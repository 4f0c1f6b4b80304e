#include "catalog/MergeStore.h"

#include "catalog/SqlStatement.h"
#include "message/FolderTable.h"

namespace {

// Gives the text for an SQL "in (...)" list, which a single "?" cannot carry: {4, 7} becomes
// "4,7". An empty list gives empty text, so callers test for that first.
std::string IdList(const std::vector<int>& ids) {
  std::string text;
  for (int id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

}  // namespace

namespace {

// Part rows that keep their file out of a table: queued, deleted, or appended without a scan
// having found the message since (it may never have arrived, or may have left again).
constexpr const char* kUnpublished = "state in (1, 3) or (state=4 and uid='')";

}  // namespace

bool MergeStore::GetFileContents(std::map<int, std::string>& contents) {
  return Guarded("GetFileContents", false, [&] {
    for (SqlQuery q = db_.Query(
             "select file_id, md5, total_size from file_part where account_id=? and part=1",
             {account_id_});
         !q.Eof(); q.Next())
      contents[q.Int(0)] = ContentKey(q.Text(1), q.Int64(2));
    return true;
  });
}

// The time and the UID of the stored first part, which every installation reads alike; the time
// of the local row while the file is not stored yet.
bool MergeStore::GetFileOrder(int file_id, int64_t& time, int64_t& order) {
  return Guarded("GetFileOrder", false, [&] {
    SqlQuery q = db_.Query(
        SqlFormat("select %s, coalesce((select min(cast(g.uid as integer)) from msg g where "
                  "g.account_id=m.account_id and g.kind=1 and g.file_id=m.file_id and g.part=1 and "
                  "g.md5=m.md5), 9223372036854775807) from file_part m where m.account_id=%d and "
                  "m.file_id=%d and m.part=1",
                  StoredTimeSql("m").c_str(), account_id_, file_id));
    time = q.Eof() ? 0 : q.Int64(0);
    order = q.Eof() ? 0 : q.Int64(1);
    return true;
  });
}

void MergeStore::ReadTree(const std::string& file_filter, TreeSnapshot& tree) {
  for (SqlQuery q = db_.Query("select * from folder where account_id=?", {account_id_}); !q.Eof();
       q.Next()) {
    FolderInfo folder{q.Text("name"), q.Int("id"), q.Int("parent_id"), q.Text("full_name"),
                      q.Int64("time")};
    tree.folders[folder.id] = folder;
  }
  std::string sql = SqlFormat(
      "select file_id, folder_id, file_name from file where account_id=%d and file_id not in "
      "(select file_id from file_part where account_id=%d and %s)",
      account_id_, account_id_, file_filter.c_str());
  for (SqlQuery q = db_.Query(sql); !q.Eof(); q.Next())
    tree.files[q.Int(0)] = FileNameInfo{q.Text(2), q.Int(0), q.Int(1)};
}

bool MergeStore::GetLocalTree(TreeSnapshot& tree) {
  return Guarded("GetLocalTree", false, [&] {
    ReadTree("state=3", tree);
    return true;
  });
}

bool MergeStore::MergeLocalTree(
    const std::function<bool(const TreeSnapshot&, const std::string&, MergedTree&)>& merge) {
  return Guarded("MergeLocalTree", false, [&] {
    SqlTransaction transaction(db_);
    TreeSnapshot local;
    ReadTree("state=3", local);
    MergedTree merged;
    if (!merge(local, ReadBase(), merged)) return false;
    WriteTree(merged);
    WriteBase(merged.base);
    transaction.Commit();
    return true;
  });
}

bool MergeStore::MarkPublishableTree(
    const std::function<bool(const TreeSnapshot&, const std::string&, std::string&)>& mark) {
  return Guarded("MarkPublishableTree", false, [&] {
    SqlTransaction transaction(db_);
    TreeSnapshot publishable;
    ReadTree(kUnpublished, publishable);
    const std::string old_base = ReadBase();
    std::string base;
    if (!mark(publishable, old_base, base)) return false;
    // If the old base came from table_log and `mark` gives the same text, no row is made in `base`
    // and the next read falls back to the log again.
    if (base != old_base) WriteBase(base);  // an idle pass writes nothing
    transaction.Commit();
    return true;
  });
}

bool MergeStore::GetBase(std::string& body) {
  return Guarded("GetBase", false, [&] {
    body = ReadBase();
    return true;
  });
}

// `change` edits the body in place. Unlike MarkPublishableTree, this writes the body back even
// when it is unchanged.
bool MergeStore::UpdateBase(const std::function<bool(std::string&)>& change) {
  return Guarded("UpdateBase", false, [&] {
    SqlTransaction transaction(db_);
    std::string body = ReadBase();
    if (!change(body)) return false;
    WriteBase(body);
    transaction.Commit();
    return true;
  });
}

// Catalogs from before the base was kept start from the last table they wrote or took in.
std::string MergeStore::ReadBase() {
  {
    SqlQuery q = db_.Query("select body from base where account_id=?", {account_id_});
    if (!q.Eof()) return q.Text(0);
  }
  SqlQuery q = db_.Query(
      "select body from table_log where account_id=? and body!='' and substr(body, 1, 10)!="
      "'[follows]|' order by seq desc limit 1",
      {account_id_});
  return q.Eof() ? std::string() : q.Text(0);
}

void MergeStore::WriteBase(const std::string& body) {
  db_.Execute("insert or replace into base(account_id, body) values(?, ?)", {account_id_, body});
}

bool MergeStore::RestoreFile(int file_id, int folder_id, const std::string& name,
                             const std::string& content) {
  return Guarded("RestoreFile", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    if (db_.TableRowCount(
            SqlFormat("select * from file where account_id=%d and file_id=%d", n, file_id)) != 0)
      return false;
    // Rows of other bytes under this id belong to another file.
    if (!content.empty())
      db_.Execute(
          "delete from file_part where account_id=? and file_id=? and md5||':'||total_size!=?",
          {n, file_id, content});
    db_.Execute("insert into file(account_id, file_id, folder_id, file_name) values(?, ?, ?, ?)",
                {n, file_id, folder_id, name});
    db_.Execute(
        "update file_part set state=case when uid='' then 4 else 0 end where "
        "account_id=? and state=3 and file_id=?",
        {n, file_id});
    RestoreBareFiles({});
    SqlQuery q = db_.Query(
        "select count(distinct part), max(total_part), sum(state not in (0, 4)) from "
        "file_part where account_id=? and file_id=?",
        {n, file_id});
    if (q.Eof() || q.Int(0) == 0 || q.Int(0) != q.Int(1) || q.Int(2) != 0) return false;
    transaction.Commit();
    return true;
  });
}

// Rows of (file id, md5, total size) as (file id, "md5:size"). The set keeps each once, so the
// queries leave out the sorting that would.
void MergeStore::ReadContents(const char* sql, std::set<std::pair<int, std::string>>& contents) {
  // `sql` must give file id, digest and total size in this order. Pairs are added to what
  // `contents` already holds.
  for (SqlQuery q = db_.Query(sql, {account_id_, account_id_}); !q.Eof(); q.Next())
    contents.insert({q.Int(0), ContentKey(q.Text(1), q.Int64(2))});
}

bool MergeStore::GetStoredContents(std::set<std::pair<int, std::string>>& contents) {
  return Guarded("GetStoredContents", false, [&] {
    // A message of a file in one part is a whole copy alone: only files cut into several
    // parts are grouped (on a disk of small files, grouping every message costs most of this).
    ReadContents(
        "select file_id, md5, total_size from msg where account_id=?1 and kind=1 and "
        "total_part=1 union all select file_id, md5, total_size from msg where account_id=?1 and "
        "kind=1 and total_part>1 group by file_id, md5, total_size having count(distinct part)="
        "max(total_part) union all select file_id, md5, total_size from file_part where "
        "account_id=?2 group by file_id having sum(state not in (0, 4))=0 and count(distinct "
        "part)=max(total_part)",
        contents);
    return true;
  });
}

bool MergeStore::IsPresent(int file_id, const std::string& content, bool& present) {
  return Guarded("IsPresent", false, [&] {
    // Any bytes of the file when `content` is empty.
    auto any = [&](const std::string& sql) {
      if (content.empty()) return !db_.Query(sql, {account_id_, file_id}).Eof();
      return !db_.Query(sql + " and md5||':'||total_size=?", {account_id_, file_id, content}).Eof();
    };
    present = any("select 1 from msg where account_id=? and kind=1 and file_id=?") ||
              any("select 1 from file_part where account_id=? and file_id=? and state in (0, 4)");
    return true;
  });
}

bool MergeStore::IsFilePublished(int file_id, bool& published) {
  return Guarded("IsFilePublished", false, [&] {
    SqlQuery query = db_.Query(
        "select count(*), sum(local_path!='' or state!=0) from file_part where account_id=? "
        "and file_id=?",
        {account_id_, file_id});
    published = !query.Eof() && query.Int(0) > 0 && query.Int(1) == 0;
    return !query.Eof();
  });
}

bool MergeStore::TakeStagedCopies(const std::set<int>& named, std::vector<std::string>& paths) {
  return Guarded("TakeStagedCopies", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    const std::string stored = SqlFormat(
        "local_path!='' and state in (0, 4) and file_id in (select file_id from file where "
        "account_id=%d) and file_id not in (select file_id from file_part where account_id=%d and "
        "(%s))",
        n, n, kUnpublished);
    std::map<int, std::string> copies;
    for (SqlQuery q = db_.Query(SqlFormat(
             "select distinct file_id, local_path from file_part where account_id=%d and %s", n,
             stored.c_str()));
         !q.Eof(); q.Next())
      if (named.count(q.Int(0)) != 0) copies.emplace(q.Int(0), q.Text(1));
    SqlStatement clear(db_, "update file_part set local_path='' where account_id=? and file_id=?");
    for (const auto& [file_id, path] : copies) {
      clear.Bind(1, n).Bind(2, file_id).Run();
      paths.push_back(path);
    }
    transaction.Commit();
    return true;
  });
}

// Makes one account's rows `have` (read from the catalog) the rows `want`, by id: the rows gone
// or changed are deleted first, then the changed and new ones inserted, so that no step holds a
// name twice; a row that stays as it is is not written (a merge of one change on a big disk
// writes its own rows, not the disk's).
template <class Row, class Same>
void MergeStore::ReplaceRows(const std::map<int, Row>& want, const std::map<int, Row>& have,
                             Same same, SqlStatement& remove, SqlStatement& insert,
                             void (*bind)(SqlStatement&, int, const Row&)) {
  for (const auto& [id, row] : have) {
    auto wanted = want.find(id);
    if (wanted == want.end() || !same(wanted->second, row))
      remove.Bind(1, account_id_).Bind(2, id).Run();
  }
  for (const auto& [id, row] : want) {
    auto had = have.find(id);
    if (had == have.end() || !same(had->second, row)) {
      bind(insert.Bind(1, account_id_), id, row);
      insert.Run();
    }
  }
}

void MergeStore::WriteFolders(const std::map<int, FolderInfo>& folders) {
  std::map<int, FolderInfo> have;
  for (SqlQuery q =
           db_.Query("select id, parent_id, name, full_name, time from folder where account_id=?",
                     {account_id_});
       !q.Eof(); q.Next())
    have[q.Int(0)] = FolderInfo{q.Text(2), q.Int(0), q.Int(1), q.Text(3), q.Int64(4)};
  SqlStatement remove(db_, "delete from folder where account_id=? and id=?");
  SqlStatement insert(db_,
                      "insert into folder(account_id, id, parent_id, name, full_name, time) "
                      "values(?, ?, ?, ?, ?, ?)");
  auto same = [](const FolderInfo& a, const FolderInfo& b) {
    return a.parent_id == b.parent_id && a.name == b.name && a.full_name == b.full_name &&
           a.time == b.time;
  };
  ReplaceRows<FolderInfo>(folders, have, same, remove, insert,
                          [](SqlStatement& s, int id, const FolderInfo& f) {
                            s.Bind(2, id).Bind(3, f.parent_id).Bind(4, f.name);
                            s.Bind(5, f.full_name).Bind(6, f.time);
                          });
}

void MergeStore::WriteFiles(const std::map<int, FileNameInfo>& files) {
  std::map<int, FileNameInfo> have;
  for (SqlQuery q = db_.Query("select file_id, folder_id, file_name from file where account_id=?",
                              {account_id_});
       !q.Eof(); q.Next())
    have[q.Int(0)] = FileNameInfo{q.Text(2), q.Int(0), q.Int(1)};
  SqlStatement remove(db_, "delete from file where account_id=? and file_id=?");
  SqlStatement insert(
      db_, "insert into file(account_id, file_id, folder_id, file_name) values(?, ?, ?, ?)");
  auto same = [](const FileNameInfo& a, const FileNameInfo& b) {
    return a.folder_id == b.folder_id && a.file_name == b.file_name;
  };
  ReplaceRows<FileNameInfo>(files, have, same, remove, insert,
                            [](SqlStatement& s, int id, const FileNameInfo& f) {
                              s.Bind(2, id).Bind(3, f.folder_id).Bind(4, f.file_name);
                            });
}

void MergeStore::WriteTree(const MergedTree& merged) {
  const int n = account_id_;
  WriteFolders(merged.tree.folders);
  // The parts of a renumbered file keep their bytes; its old id belongs to the other file now.
  std::map<int, std::string> old_content;  // of renumbered files, by their old id
  for (const auto& [old_id, new_id] : merged.renumbered) {
    SqlQuery q = db_.Query("select md5, total_size from file_part where account_id=? and file_id=?",
                           {n, old_id});
    if (!q.Eof()) old_content[old_id] = ContentKey(q.Text(0), q.Int64(1));
  }
  // Each part is stored again under the new id: read from the message that holds it under the
  // old one (the queue row keeps that UID), or from the staged copy when it was never stored.
  for (const auto& [old_id, new_id] : merged.renumbered) {
    db_.Execute("delete from upload_queue where account_id=? and file_id=?", {n, old_id});
    db_.Execute(
        "insert into upload_queue(account_id, file_id, part, source_uid) select account_id, ?, "
        "part, uid from file_part where account_id=? and file_id=?",
        {new_id, n, old_id});
    db_.Execute("update file_part set file_id=?, state=1, uid='' where account_id=? and file_id=?",
                {new_id, n, old_id});
    // The same bytes: their part digests check the parts sent again, and reads of them.
    db_.Execute("update part_digest set file_id=? where account_id=? and file_id=?",
                {new_id, n, old_id});
  }
  if (!merged.dropped.empty()) {
    const std::string ids = IdList(merged.dropped);
    db_.Execute(
        SqlFormat("delete from file_part where account_id=%d and file_id in (%s)", n, ids.c_str()));
    db_.Execute(SqlFormat("delete from upload_queue where account_id=%d and file_id in (%s)", n,
                          ids.c_str()));
  }
  WriteFiles(merged.tree.files);
  // A file deleted here and kept by the merge is stored again; one named without part rows
  // takes them from the index.
  std::vector<int> deleted;
  {
    SqlQuery q = db_.Query(
        "select distinct file_id from file_part where account_id=? and state=3 and file_id "
        "in (select file_id from file where account_id=?)",
        {n, n});
    for (; !q.Eof(); q.Next()) deleted.push_back(q.Int(0));
  }
  if (!deleted.empty())
    db_.Execute(
        SqlFormat("update file_part set state=case when uid='' then 4 else 0 end where "
                  "account_id=%d and state=3 and file_id in (%s)",
                  n, IdList(deleted).c_str()));
  RestoreBareFiles(old_content);
}

// Files named without part rows take them from the index: per file one set of parts with one
// digest and size, never the bytes of a file that gave its id away (`not_content`).
void MergeStore::RestoreBareFiles(const std::map<int, std::string>& not_content) {
  const int n = account_id_;
  std::map<int, std::vector<FileInfo>> files;
  {
    SqlQuery q = db_.Query(
        "select uid, file_id, part, total_part, size, total_size, md5, time from msg "
        "where account_id=? and kind=1 and file_id in (select file_id from file "
        "where account_id=? and file_id not in (select file_id from file_part where "
        "account_id=?)) order by file_id, md5, total_size, part",
        {n, n, n});
    for (; !q.Eof(); q.Next()) {
      FileInfo p;
      p.uid = q.Text(0);
      p.file_id = q.Int(1);
      p.part = q.Int(2);
      p.total_part = q.Int(3);
      p.size = q.Int64(4);
      p.total_size = q.Int64(5);
      p.md5 = q.Text(6);
      p.time = q.Int64(7);
      auto given = not_content.find(p.file_id);
      if (given != not_content.end() && given->second == ContentKey(p.md5, p.total_size)) continue;
      files[p.file_id].push_back(p);
    }
  }
  for (const auto& [id, parts] : files) {
    std::set<int> done;
    for (const FileInfo& p : parts) {
      if (p.md5 != parts.front().md5 || p.total_size != parts.front().total_size) break;
      if (done.insert(p.part).second) RecordStoredPart(p);
    }
  }
}

bool MergeStore::FinishPublish(int version, int count) {
  return Guarded("FinishPublish", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    db_.Execute(
        "delete from file where account_id=? and file_id in (select file_id from "
        "file_part where account_id=? and state=3)",
        {n, n});
    db_.Execute(
        "update table_state set version=?, uid='', changes=max(0, changes-?) "
        "where account_id=?",
        {version, count, n});
    transaction.Commit();
    return true;
  });
}

bool MergeStore::GetLiveContents(std::set<std::pair<int, std::string>>& contents) {
  return Guarded("GetLiveContents", false, [&] {
    ReadContents(
        "select file_id, md5, total_size from file_part where account_id=? and "
        "(state in (1, 4) or (state=0 and file_id in (select file_id from file where "
        "account_id=?)))",
        contents);
    return true;
  });
}
