// What the workers keep of the mailbox (an index of its messages) and of folder tables (the
// ones written or taken in, as bases of later merges), and the merge's catalog side.
#include <algorithm>
#include <ctime>
#include <random>
#include <tuple>

#include "catalog/CatalogStore.h"
#include "catalog/SqlStatement.h"
#include "message/FolderTable.h"

namespace {

// Number of newest table_log rows an account keeps; AddTableLog deletes the older ones.
constexpr int kTableLogKept = 16;

// Text for an SQL in (...) list: 3 and 7 become 3,7. No ids give an empty string, so WriteTree
// checks that there are some before it builds a statement.
std::string IdList(const std::vector<int>& ids) {
  std::string text;
  for (int id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text;
}

}  // namespace

bool CatalogStore::AddCancelledUpload(int file_id, const std::string& content) {
  return Guarded("AddCancelledUpload", false, [&] {
    db_.Execute(
        SqlFormat("insert into cancelled(account_id, file_id, content) values(%d, %d, '%q')",
                  account_id_, file_id, content.c_str()));
    return true;
  });
}

bool CatalogStore::GetCancelledUploads(std::set<std::pair<int, std::string>>& uploads) {
  return Guarded("GetCancelledUploads", false, [&] {
    for (SqlQuery q = db_.Query(
             SqlFormat("select file_id, content from cancelled where account_id=%d", account_id_));
         !q.Eof(); q.Next())
      uploads.insert({q.Int(0), q.Text(1)});
    return true;
  });
}

// The return value tells whether the read worked, found whether there was a row. A file without a
// recorded source gives true with found false, and source is left untouched.
bool CatalogStore::GetSourceIdentity(int file_id, SourceIdentity& source, bool& found) {
  found = false;
  return Guarded("GetSourceIdentity", false, [&] {
    SqlQuery q = db_.Query(
        SqlFormat("select size, mtime, inode, device from source where account_id=%d and file_id=?",
                  account_id_),
        {file_id});
    if (q.Eof()) return true;
    source = SourceIdentity{q.Int64(0), q.Int64(1), q.Int64(2), q.Int64(3)};
    found = true;
    return true;
  });
}

bool CatalogStore::GetIndexKinds(std::map<std::string, int>& kinds) {
  return Guarded("GetIndexKinds", false, [&] {
    for (SqlQuery q =
             db_.Query(SqlFormat("select uid, kind from msg where account_id=%d", account_id_));
         !q.Eof(); q.Next())
      kinds[q.Text(0)] = q.Int(1);
    return true;
  });
}

// The message is known by m.uid; the mail_id inside the meta data is not written.
// GetIndexedMessages fills mail_id from the uid again when it reads the row.
bool CatalogStore::IndexMessage(const IndexedMessage& m) {
  return Guarded("IndexMessage", false, [&] {
    const FileInfo& f = m.meta;
    db_.Execute(
        SqlFormat("insert or replace into msg(account_id, uid, kind, file_id, part, total_part, "
                  "size, total_size, md5, time, seen) values(%d, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  account_id_),
        {m.uid, m.kind, f.file_id, f.part, f.total_part, f.size, f.total_size, f.md5, f.time,
         m.seen});
    return true;
  });
}

bool CatalogStore::UnindexMessages(const std::vector<std::string>& uids) {
  if (uids.empty()) return true;
  return Guarded("UnindexMessages", false, [&] {
    // One transaction for the whole list, so the index does not end up with half of the UIDs
    // removed, and the list costs one commit.
    SqlTransaction transaction(db_);
    for (const std::string& uid : uids)
      db_.Execute(
          SqlFormat("delete from msg where account_id=%d and uid='%q'", account_id_, uid.c_str()));
    transaction.Commit();
    return true;
  });
}

bool CatalogStore::GetIndexedMessages(int kind, std::vector<IndexedMessage>& messages) {
  return Guarded("GetIndexedMessages", false, [&] {
    std::string sql = SqlFormat(
        "select uid, file_id, part, total_part, size, total_size, md5, time, seen from msg "
        "where account_id=%d and kind=%d",
        account_id_, kind);
    for (SqlQuery q = db_.Query(sql); !q.Eof(); q.Next()) {
      IndexedMessage m;
      m.uid = q.Text(0);
      m.kind = kind;
      m.meta.file_id = q.Int(1);
      m.meta.part = q.Int(2);
      m.meta.total_part = q.Int(3);
      m.meta.size = q.Int64(4);
      m.meta.total_size = q.Int64(5);
      m.meta.md5 = q.Text(6);
      m.meta.time = q.Int64(7);
      m.meta.mail_id = m.uid;
      m.seen = q.Int64(8);
      messages.push_back(std::move(m));
    }
    return true;
  });
}

// Looks at messages of kind 1 alone: a UID indexed under another kind gives false, as an unknown
// one does.
bool CatalogStore::GetIndexedFileId(const std::string& uid, int& file_id) {
  return Guarded("GetIndexedFileId", false, [&] {
    SqlQuery q =
        db_.Query(SqlFormat("select file_id from msg where account_id=%d and uid='%q' and kind=1",
                            account_id_, uid.c_str()));
    if (q.Eof()) return false;
    file_id = q.Int(0);
    return true;
  });
}

bool CatalogStore::SetIndexedKind(const std::string& uid, int kind) {
  return Guarded("SetIndexedKind", false, [&] {
    db_.Execute("update msg set kind=? where account_id=? and uid=?", {kind, account_id_, uid});
    return true;
  });
}

// Takes a part message seen in the mailbox into the local rows. If the local rows of this file id
// describe other bytes, the message is only logged; if the part has no row, one is recorded; if
// its row has no usable UID, the row takes this one. A row that already points at an indexed
// message stays as it is, so a second copy of a part does not replace the first. All of these
// outcomes return true.
bool CatalogStore::RecordRemotePart(const FileInfo& part) {
  return Guarded("RecordRemotePart", false, [&] {
    SqlTransaction transaction(db_);
    bool other_file = false, has_row = false, row_free = false;
    int stat = 0;
    {
      // The braces end this query before the statements below change the tables it reads.
      SqlQuery q = db_.Query(
          SqlFormat("select part, md5, total_size, mail_id, stat, mail_id in (select uid from msg "
                    "where account_id=%d) from mail where account_id=%d and file_id=%d",
                    account_id_, account_id_, part.file_id));
      for (; !q.Eof(); q.Next()) {
        // This test comes before the part number is looked at, so it covers the other parts too:
        // if part 1 here has another digest, an arriving part 2 is also refused, even when part 2
        // has no row yet.
        if (q.Text(1) != part.md5 || q.Int64(2) != part.total_size) other_file = true;
        if (q.Int(0) != part.part) continue;
        has_row = true;
        stat = q.Int(4);
        // A row is free when it has no UID, or has one that the index does not list.
        row_free = q.Text(3).empty() || q.Int(5) == 0;
      }
    }
    if (other_file) {
      VLOG(LOG_WARNING, "part message %s does not belong to file %d here", part.mail_id.c_str(),
           part.file_id);
    } else if (!has_row) {
      RecordStoredPart(part);
    } else if (row_free) {
      // The bytes are in the mailbox: a part still queued here need not travel again.
      db_.Execute("update mail set mail_id=?, stat=? where account_id=? and file_id=? and part=?",
                  {part.mail_id, stat == kPartDeleted ? kPartDeleted : kPartStored, account_id_,
                   part.file_id, part.part});
      // stat still holds the value from before the update, so this asks whether the part was
      // waiting. Its upload task goes in the same transaction, and tasks for the file's other
      // parts stay.
      if (stat == kPartQueued)
        db_.Execute(
            SqlFormat("delete from task_file_up where account_id=%d and file_id=%d and part=%d",
                      account_id_, part.file_id, part.part));
    }
    transaction.Commit();
    return true;
  });
}

// Finds the messages of parts that were appended without their UID becoming known. A message fits
// when file id, part, digest and total size agree and no mail row uses its UID yet. Rows without a
// fitting message are left as they are, for a later call to try again.
bool CatalogStore::LinkAppendedParts() {
  return Guarded("LinkAppendedParts", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    std::vector<std::tuple<int, int, std::string>> found;  // file id, part, UID
    {
      SqlQuery q = db_.Query(SqlFormat(
          "select m.file_id, m.part, (select g.uid from msg g where g.account_id=m.account_id and "
          "g.kind=%d and g.file_id=m.file_id and g.part=m.part and g.md5=m.md5 and "
          "g.total_size=m.total_size and g.uid not in (select mail_id from mail where "
          "account_id=m.account_id) limit 1) from mail m where m.account_id=%d and m.stat=%d and "
          "m.mail_id=''",
          kMessagePart, n, kPartAppended));
      for (; !q.Eof(); q.Next())
        if (!q.Text(2).empty()) found.emplace_back(q.Int(0), q.Int(1), q.Text(2));
    }
    for (const auto& [file_id, part, uid] : found) {
      VLOG(LOG_INFO, "part %d of file %d is message %s", part, file_id, uid.c_str());
      // The conditions on stat and the empty mail_id are repeated here, so a row that already has
      // a UID is not given another.
      db_.Execute(SqlFormat("update mail set mail_id=?, stat=%d where account_id=? and file_id=? "
                            "and part=? and stat=%d and mail_id=''",
                            kPartStored, kPartAppended),
                  {uid, n, file_id, part});
    }
    transaction.Commit();
    return true;
  });
}

// Deals with part rows whose message has gone from the mailbox. For each vanished UID it looks for
// another message with the same file id, part, digest and total size: if there is one the rows
// point at it from now on, if not they are deleted. The index must be up to date before the call,
// because both the search for lost UIDs and the search for copies read it.
bool CatalogStore::RelinkVanishedParts(const std::set<std::string>& live) {
  // Called after the gone UIDs left the index, which then holds only live ones: a part whose
  // UID is not in it is the only kind that can have vanished, and SQLite finds those without
  // handing every part row over.
  std::vector<std::string> vanished;
  const bool listed = Guarded("RelinkVanishedParts", false, [&] {
    for (SqlQuery q = db_.Query(
             SqlFormat("select distinct mail_id from mail where account_id=%d and mail_id!='' "
                       "and mail_id not in (select uid from msg where account_id=%d)",
                       account_id_, account_id_));
         !q.Eof(); q.Next())
      if (live.count(q.Text(0)) == 0) vanished.push_back(q.Text(0));
    return true;
  });
  if (!listed) return false;
  if (vanished.empty()) return true;
  return Guarded("RelinkVanishedParts", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    for (const std::string& uid : vanished) {
      std::string copy;
      {
        // A copy must not be in use by another row. The update at the end of each round is visible
        // to this query in the next one, so two vanished UIDs do not end up sharing one copy.
        SqlQuery q = db_.Query(SqlFormat(
            "select g.uid from mail p, msg g where p.account_id=%d and g.account_id=p.account_id "
            "and p.mail_id='%q' and g.kind=1 and g.file_id=p.file_id and g.part=p.part and "
            "g.md5=p.md5 and g.total_size=p.total_size and g.uid!='%q' and g.uid not in "
            "(select mail_id from mail where account_id=p.account_id)",
            n, uid.c_str(), uid.c_str()));
        for (; !q.Eof() && copy.empty(); q.Next()) {
          // The index alone is not enough: the copy must also be in the live set, or the row would
          // move from one lost message to another.
          if (live.count(q.Text(0)) != 0) copy = q.Text(0);
        }
      }
      if (copy.empty()) {
        db_.Execute(
            SqlFormat("delete from mail where account_id=%d and mail_id='%q'", n, uid.c_str()));
      } else {
        db_.Execute("update mail set mail_id=? where account_id=? and mail_id=?", {copy, n, uid});
      }
    }
    transaction.Commit();
    return true;
  });
}

// Stores a table with its text and sets entry.seq to the new row's number, which GetTableLogBody
// takes to fetch the text later.
bool CatalogStore::AddTableLog(TableLogEntry& entry, const std::string& body) {
  return Guarded("AddTableLog", false, [&] {
    SqlTransaction transaction(db_);
    db_.Execute(SqlFormat(
        "insert into table_log(account_id, uid, version, md5, content, body) values(%d, '%q', %d, "
        "'%q', '%q', '%q')",
        account_id_, entry.uid.c_str(), entry.version, entry.md5.c_str(), entry.content.c_str(),
        body.c_str()));
    // Read directly after the insert, since the next insert on this connection would change the
    // value.
    entry.seq = db_.LastRowId();
    // Insert and trimming share a transaction. With 16 rows kept, the insert makes 17 and the one
    // with the lowest seq goes. The limit counts this account's rows, and other accounts' rows are
    // not touched.
    db_.Execute(
        SqlFormat("delete from table_log where account_id=%d and seq not in (select seq "
                  "from table_log where account_id=%d order by seq desc limit %d)",
                  account_id_, account_id_, kTableLogKept));
    transaction.Commit();
    return true;
  });
}

// Oldest first, appended to entries. The bodies are not loaded here.
bool CatalogStore::GetTableLog(std::vector<TableLogEntry>& entries) {
  return Guarded("GetTableLog", false, [&] {
    std::string sql = SqlFormat(
        "select seq, uid, version, md5, content from table_log where account_id=%d order by seq",
        account_id_);
    for (SqlQuery q = db_.Query(sql); !q.Eof(); q.Next())
      entries.push_back(TableLogEntry{q.Int64(0), q.Text(1), q.Int(2), q.Text(3), q.Text(4)});
    return true;
  });
}

bool CatalogStore::GetTableLogBody(int64_t seq, std::string& body) {
  return Guarded("GetTableLogBody", false, [&] {
    SqlQuery q = db_.Query(SqlFormat("select body from table_log where account_id=%d and seq=%lld",
                                     account_id_, static_cast<long long>(seq)));
    if (q.Eof()) return false;
    body = q.Text(0);
    return true;
  });
}

// Fills in a UID that was not known when the table was logged. Entries that already have one keep
// it, even when the digest is the same.
bool CatalogStore::SetTableLogUid(const std::string& md5, const std::string& uid) {
  return Guarded("SetTableLogUid", false, [&] {
    db_.Execute("update table_log set uid=? where account_id=? and md5=? and uid=''",
                {uid, account_id_, md5});
    return true;
  });
}

// Builds an SQL expression for the time of a file; row is the alias of the mail table in the query
// that embeds it. The earliest indexed copy of part 1 with the same digest counts: copies with
// times 50 and 40 beside a local time of 70 give 40, and without a copy the result is 70.
std::string CatalogStore::StoredTimeSql(const char* row) const {
  return SqlFormat(
      "coalesce((select min(g.time) from msg g where g.account_id=%s.account_id and g.kind=1 and "
      "g.file_id=%s.file_id and g.part=1 and g.md5=%s.md5), %s.time)",
      row, row, row, row);
}

// Gives 0 both when the file has no first part with this digest and when the read fails, so
// callers cannot tell the two apart.
int64_t CatalogStore::GetStoredTime(int file_id, const std::string& md5) {
  int64_t time = 0;
  const bool read = Guarded("GetStoredTime", false, [&] {
    SqlQuery q = db_.Query(SqlFormat("select %s from mail m where m.account_id=? and "
                                     "m.file_id=? and m.part=1 and m.md5=?",
                                     StoredTimeSql("m").c_str()),
                           {account_id_, file_id, md5});
    if (!q.Eof()) time = q.Int64(0);
    return true;
  });
  return read ? time : 0;
}

bool CatalogStore::GetFileContents(std::map<int, std::string>& contents,
                                   std::map<int, int64_t>& times) {
  return Guarded("GetFileContents", false, [&] {
    // The time of the stored first part, which every installation reads alike; the time of
    // the local row while the file is not stored yet.
    const int n = account_id_;
    std::string sql = SqlFormat(
        "select m.file_id, m.md5, m.total_size, %s from mail m where m.account_id=%d and "
        "m.part=1",
        StoredTimeSql("m").c_str(), n);
    for (SqlQuery q = db_.Query(sql); !q.Eof(); q.Next()) {
      // Part 1 stands for the whole file: digest and total size describe the file and not the
      // part, so one row is enough for its content key.
      contents[q.Int(0)] = ContentKey(q.Text(1), q.Int64(2));
      times[q.Int(0)] = q.Int64(3);
    }
    return true;
  });
}

// Collects file ids that stand for two different contents: a message of kind 1 carries the id with
// another digest or total size than the local first part. Ids that have no local first part are
// not reported.
bool CatalogStore::GetSharedIds(std::set<int>& file_ids) {
  return Guarded("GetSharedIds", false, [&] {
    const int n = account_id_;
    std::string sql = SqlFormat(
        "select distinct g.file_id from msg g, mail m where g.account_id=%d and "
        "m.account_id=g.account_id and g.kind=1 and m.part=1 and m.file_id=g.file_id and "
        "(g.md5!=m.md5 or g.total_size!=m.total_size)",
        n);
    for (SqlQuery q = db_.Query(sql); !q.Eof(); q.Next()) file_ids.insert(q.Int(0));
    return true;
  });
}

bool CatalogStore::GetLocalUploads(std::set<int>& file_ids) {
  return Guarded("GetLocalUploads", false, [&] {
    // One row with either status is enough to list the file.
    std::string sql = SqlFormat(
        "select distinct file_id from mail where account_id=%d and stat in (1, 4)", account_id_);
    for (SqlQuery q = db_.Query(sql); !q.Eof(); q.Next()) file_ids.insert(q.Int(0));
    return true;
  });
}

// Reads folders and file names into tree. file_filter is a condition on mail rows that names the
// files to leave out: one matching part row excludes the whole file, while a file without part
// rows stays in. It is pasted into the statement as SQL, so it has to be fixed text like that of
// the callers here. Opens no transaction of its own; callers that write afterwards hold one around
// both steps.
void CatalogStore::ReadTree(const std::string& file_filter, TreeSnapshot& tree) {
  for (SqlQuery q = db_.Query(SqlFormat("select * from folder where account_id=%d", account_id_));
       !q.Eof(); q.Next()) {
    FolderInfo folder{q.Text("name"), q.Int("id"), q.Int("parent_id"), q.Text("full_name"),
                      q.Int64("time")};
    tree.folders[folder.id] = folder;
  }
  std::string sql = SqlFormat(
      "select file_id, folder_id, file_name from ftable where account_id=%d and file_id not in "
      "(select file_id "
      "from mail where account_id=%d and %s)",
      account_id_, account_id_, file_filter.c_str());
  for (SqlQuery q = db_.Query(sql); !q.Eof(); q.Next())
    tree.files[q.Int(0)] = FileNameInfo{q.Text(2), q.Int(0), q.Int(1)};
}

bool CatalogStore::GetLocalTree(TreeSnapshot& tree) {
  return Guarded("GetLocalTree", false, [&] {
    ReadTree("stat=3", tree);
    return true;
  });
}

bool CatalogStore::GetPublishableTree(TreeSnapshot& tree) {
  return Guarded("GetPublishableTree", false, [&] {
    // Besides files with a stat 3 row, this leaves out those with a stat 1 row, the status
    // WriteTree gives to parts that have to be stored again.
    ReadTree("stat in (1, 3)", tree);
    return true;
  });
}

// Replaces the local tree with the result of merge, which gets the present tree and the base.
// Reading, merging and writing share one transaction, so the tree that is replaced is the one
// merge saw, and tree and base change together. When merge returns false nothing has been written
// yet.
bool CatalogStore::MergeLocalTree(
    const std::function<bool(const TreeSnapshot&, const std::string&, MergedTree&)>& merge) {
  return Guarded("MergeLocalTree", false, [&] {
    SqlTransaction transaction(db_);
    TreeSnapshot local;
    ReadTree("stat=3", local);
    MergedTree merged;
    if (!merge(local, ReadBase(), merged)) return false;
    WriteTree(merged);
    WriteBase(merged.base);
    transaction.Commit();
    return true;
  });
}

// Shows mark the publishable tree and the old base, and stores the base it returns. Folders, files
// and part rows are not changed.
bool CatalogStore::MarkPublishableTree(
    const std::function<bool(const TreeSnapshot&, const std::string&, std::string&)>& mark) {
  return Guarded("MarkPublishableTree", false, [&] {
    SqlTransaction transaction(db_);
    TreeSnapshot publishable;
    ReadTree("stat in (1, 3)", publishable);
    const std::string old_base = ReadBase();
    std::string base;
    if (!mark(publishable, old_base, base)) return false;
    if (base != old_base) WriteBase(base);  // an idle pass writes nothing
    transaction.Commit();
    return true;
  });
}

bool CatalogStore::GetBase(std::string& body) {
  return Guarded("GetBase", false, [&] {
    body = ReadBase();
    return true;
  });
}

// change edits the text in place. If it returns false the edited text is dropped and the stored
// base stays as it was.
bool CatalogStore::UpdateBase(const std::function<bool(std::string&)>& change) {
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
std::string CatalogStore::ReadBase() {
  {
    SqlQuery q = db_.Query(SqlFormat("select body from base where account_id=%d", account_id_));
    // A base row counts even when its text is empty. The log is consulted when the account has no
    // base row at all.
    if (!q.Eof()) return q.Text(0);
  }
  SqlQuery q = db_.Query(SqlFormat(
      "select body from table_log where account_id=%d and body!='' order by seq desc limit 1",
      account_id_));
  return q.Eof() ? std::string() : q.Text(0);
}

void CatalogStore::WriteBase(const std::string& body) {
  db_.Execute("insert or replace into base(account_id, body) values(?, ?)", {account_id_, body});
}

// Brings a deleted file back under its old id, if all its parts can still be had. It removes part
// rows of other content, names the file in the tree, revives its stat 3 rows and fills in parts
// from the index when it has no rows left. The result is then checked, and an incomplete file
// returns false before Commit. An id that already has a name in the tree is refused at the start.
bool CatalogStore::RestoreFile(int file_id, int folder_id, const std::string& name,
                               const std::string& content) {
  return Guarded("RestoreFile", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    if (db_.TableRowCount(
            SqlFormat("select * from ftable where account_id=%d and file_id=%d", n, file_id)) != 0)
      return false;
    // Rows of other bytes under this id belong to another file.
    if (!content.empty())
      db_.Execute(SqlFormat(
          "delete from mail where account_id=%d and file_id=%d and md5||':'||total_size!='%q'", n,
          file_id, content.c_str()));
    SqlStatement insert(
        db_,
        SqlFormat(
            "insert into ftable(account_id, file_id, folder_id, file_name) values(%d, ?, ?, ?)",
            n));
    insert.Bind(1, file_id).Bind(2, folder_id).Bind(3, name).Run();
    // A revived part with a UID gets stat 0, one without gets stat 4; WriteTree uses the same
    // rule.
    db_.Execute(
        SqlFormat("update mail set stat=case when mail_id='' then 4 else 0 end where "
                  "account_id=%d and stat=3 and file_id=%d",
                  n, file_id));
    // Has to follow the insert into ftable, since it looks for files that are named there and have
    // no part rows. No file gave its id away here, so the list of excluded contents is empty.
    RestoreBareFiles({});
    SqlQuery q = db_.Query(
        SqlFormat("select count(distinct part), max(total_part), sum(stat not in (0, 4)) from mail "
                  "where account_id=%d and file_id=%d",
                  n, file_id));
    // For a file of 3 parts the counts must be 3 distinct parts, a total_part of 3 and 0 rows with
    // a status other than 0 or 4. With part 2 missing it is 2 against 3, and the file is not
    // restored.
    if (q.Eof() || q.Int(0) == 0 || q.Int(0) != q.Int(1) || q.Int(2) != 0) return false;
    transaction.Commit();
    return true;
  });
}

// Rows of (file id, md5, total size) as (file id, "md5:size").
void CatalogStore::ReadContents(const std::string& sql,
                                std::set<std::pair<int, std::string>>& contents) {
  for (SqlQuery q = db_.Query(sql); !q.Eof(); q.Next())
    contents.insert({q.Int(0), ContentKey(q.Text(1), q.Int64(2))});
}

// Combines two sources of complete files: messages in the index, grouped by content, and local
// rows that all have stat 0 or 4. Distinct parts are counted, so two copies of part 2 do not make
// up for a missing part 3. One file id can appear with several contents, and union drops pairs
// that both sources have.
bool CatalogStore::GetStoredContents(std::set<std::pair<int, std::string>>& contents) {
  return Guarded("GetStoredContents", false, [&] {
    const int n = account_id_;
    std::string sql = SqlFormat(
        "select file_id, md5, total_size from msg where account_id=%d and kind=1 group by file_id, "
        "md5, "
        "total_size having count(distinct part)=max(total_part) union select file_id, md5, "
        "total_size from mail where account_id=%d group by file_id having sum(stat not in (0, "
        "4))=0 and "
        "count(distinct part)=max(total_part)",
        n, n);
    ReadContents(sql, contents);
    return true;
  });
}

bool CatalogStore::GetQueuedFiles(std::set<int>& file_ids) {
  return Guarded("GetQueuedFiles", false, [&] {
    for (SqlQuery q = db_.Query(SqlFormat(
             "select distinct file_id from mail where account_id=%d and stat=1", account_id_));
         !q.Eof(); q.Next())
      file_ids.insert(q.Int(0));
    return true;
  });
}

// A file counts as published when it has part rows and each of them has stat 0 and no local_fn.
// The count query gives a row even for an unknown file; the test for more than 0 rows keeps such a
// file from passing as published.
bool CatalogStore::IsFilePublished(int file_id, bool& published) {
  return Guarded("IsFilePublished", false, [&] {
    SqlQuery query =
        db_.Query(SqlFormat("select count(*), sum(local_fn!='' or stat!=0) from mail where "
                            "account_id=%d and file_id=%d",
                            account_id_, file_id));
    published = !query.Eof() && query.Int(0) > 0 && query.Int(1) == 0;
    return !query.Eof();
  });
}

// Hands over the staged copies that are no longer needed: their paths go to the caller and the
// rows stop naming them. Nothing is deleted on disk here. Files outside named keep their copies.
bool CatalogStore::TakeStagedCopies(const std::set<int>& named, std::vector<std::string>& paths) {
  return Guarded("TakeStagedCopies", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    // A copy can go when the file is in the tree and none of its rows has stat 1 or 3. One part
    // with stat 1 keeps the copy for the whole file, since WriteTree lets such a part be read from
    // it.
    const std::string stored = SqlFormat(
        "local_fn!='' and stat in (0, 4) and file_id in (select file_id from ftable where "
        "account_id=%d) and file_id not in (select file_id from mail where account_id=%d and "
        "stat in (1, 3))",
        n, n);
    // Gathered in full before the first update, because the updates change local_fn, which the
    // query tests. Several rows of a file naming one copy give one entry.
    std::map<int, std::string> copies;
    for (SqlQuery q = db_.Query(
             SqlFormat("select distinct file_id, local_fn from mail where account_id=%d and %s", n,
                       stored.c_str()));
         !q.Eof(); q.Next())
      if (named.count(q.Int(0)) != 0) copies.emplace(q.Int(0), q.Text(1));
    SqlStatement clear(db_, "update mail set local_fn='' where account_id=? and file_id=?");
    for (const auto& [file_id, path] : copies) {
      clear.Bind(1, n).Bind(2, file_id).Run();
      paths.push_back(path);
    }
    transaction.Commit();
    return true;
  });
}

// Returns this account's origin number, drawn once and then read from the settings. It lies
// between 1 and 2^60-1; 0 is kept free to mean that there is none.
int64_t CatalogStore::GetOrigin() {
  long long origin = GetAccountState(kOrigin, account_id_, 0);
  if (origin > 0) return origin;
  std::random_device device;
  origin = ((static_cast<long long>(device()) << 30) ^ device()) & ((1LL << 60) - 1);
  if (origin == 0) origin = 1;
  // A number that could not be saved is not handed out, because the next call would draw a
  // different one.
  return SetAccountState(kOrigin, account_id_, origin) ? origin : 0;
}

// Writes a merged tree over the account's folders, files and part rows. It begins no transaction,
// so the caller must hold one: the old rows are deleted before the new ones go in. The order
// counts: renumbered and dropped files are settled first, then ftable is written, and the last
// steps read that new ftable to see which files need their parts back.
void CatalogStore::WriteTree(const MergedTree& merged) {
  const int n = account_id_;
  db_.Execute(SqlFormat("delete from folder where account_id=%d", n));
  SqlStatement folder(
      db_, SqlFormat("insert into folder(account_id, id, parent_id, name, full_name, time) "
                     "values(%d, ?, ?, ?, ?, ?)",
                     n));
  for (const auto& [id, f] : merged.tree.folders)
    folder.Bind(1, f.id)
        .Bind(2, f.parent_id)
        .Bind(3, f.name)
        .Bind(4, f.full_name)
        .Bind(5, f.time)
        .Run();
  // The parts of a renumbered file keep their bytes; its old id belongs to the other file now.
  std::map<int, std::string> old_content;  // of renumbered files, by their old id
  // Contents are noted in a loop of their own, before the next loop moves the rows away from the
  // old ids.
  for (const auto& [old_id, new_id] : merged.renumbered) {
    SqlQuery q = db_.Query(SqlFormat(
        "select md5, total_size from mail where account_id=%d and file_id=%d", n, old_id));
    if (!q.Eof()) old_content[old_id] = ContentKey(q.Text(0), q.Int64(1));
  }
  // Each part is stored again under the new id: read from the message that holds it under the
  // old one (the task keeps that UID), or from the staged copy when it was never stored.
  for (const auto& [old_id, new_id] : merged.renumbered) {
    // Tasks under the old id are dropped and made anew from the mail rows, one for each part row
    // and not just for those that were waiting.
    db_.Execute(
        SqlFormat("delete from task_file_up where account_id=%d and file_id=%d", n, old_id));
    db_.Execute(SqlFormat(
        "insert into task_file_up(account_id, mail_id,file_id,name,size,time,md5,total_size,part,"
        "total_part,local_fn,stat) select account_id,mail_id,%d,name,size,time,md5,"
        "total_size,part,total_part,local_fn,1 from mail where account_id=%d and "
        "file_id=%d",
        new_id, n, old_id));
    // Must come after the insert above, which selects by the old id and copies mail_id; this
    // statement changes the one and blanks the other.
    db_.Execute(
        SqlFormat("update mail set file_id=%d, stat=1, mail_id='' where account_id=%d and "
                  "file_id=%d",
                  new_id, n, old_id));
  }
  if (!merged.dropped.empty()) {
    // Dropped files lose their part rows and their waiting uploads together, so no upload is left
    // for a file without rows.
    const std::string ids = IdList(merged.dropped);
    db_.Execute(
        SqlFormat("delete from mail where account_id=%d and file_id in (%s)", n, ids.c_str()));
    db_.Execute(SqlFormat("delete from task_file_up where account_id=%d and file_id in (%s)", n,
                          ids.c_str()));
  }
  db_.Execute(SqlFormat("delete from ftable where account_id=%d", n));
  SqlStatement file(
      db_,
      SqlFormat("insert into ftable(account_id, file_id, folder_id, file_name) values(%d, ?, ?, ?)",
                n));
  for (const auto& [id, f] : merged.tree.files)
    file.Bind(1, f.file_id).Bind(2, f.folder_id).Bind(3, f.file_name).Run();
  // A file deleted here and kept by the merge is stored again; one named without part rows
  // takes them from the index.
  std::vector<int> deleted;
  {
    // Runs against the ftable written just above: files with stat 3 rows that are named there
    // again were kept by the merge. The ids are collected first, as the update changes the stat
    // this query tests.
    SqlQuery q = db_.Query(
        SqlFormat("select distinct file_id from mail where account_id=%d and stat=3 and file_id in "
                  "(select file_id from ftable where account_id=%d)",
                  n, n));
    for (; !q.Eof(); q.Next()) deleted.push_back(q.Int(0));
  }
  if (!deleted.empty())
    db_.Execute(
        SqlFormat("update mail set stat=case when mail_id='' then 4 else 0 end where "
                  "account_id=%d and stat=3 and file_id in (%s)",
                  n, IdList(deleted).c_str()));
  // If file 7 became 12 and the merge names another file 7, that one has no part rows here, while
  // the index may hold messages of both under id 7. The content noted for 7 keeps the moved file's
  // messages from being taken for the new one.
  RestoreBareFiles(old_content);
}

// Files named without part rows take them from the index: per file one set of parts with one
// digest and size, never the bytes of a file that gave its id away (`not_content`).
void CatalogStore::RestoreBareFiles(const std::map<int, std::string>& not_content) {
  const int n = account_id_;
  std::map<int, std::vector<FileInfo>> files;
  {
    // The sort order matters below: messages with the same digest and size follow each other, with
    // their parts in ascending order. Files that have even one mail row are not selected.
    SqlQuery q = db_.Query(
        SqlFormat("select uid, file_id, part, total_part, size, total_size, md5, time from msg "
                  "where account_id=%d and "
                  "kind=1 and file_id in (select file_id from ftable where account_id=%d and "
                  "file_id not in (select "
                  "file_id from mail where account_id=%d)) order by file_id, md5, total_size, part",
                  n, n, n));
    for (; !q.Eof(); q.Next()) {
      FileInfo p;
      p.mail_id = q.Text(0);
      p.file_id = q.Int(1);
      p.part = q.Int(2);
      p.total_part = q.Int(3);
      p.size = q.Int64(4);
      p.total_size = q.Int64(5);
      p.md5 = q.Text(6);
      p.time = q.Int64(7);
      auto given = not_content.find(p.file_id);
      // Skipped before grouping, so the content that gave the id away cannot come first in the
      // list and decide which set is taken.
      if (given != not_content.end() && given->second == ContentKey(p.md5, p.total_size)) continue;
      files[p.file_id].push_back(p);
    }
  }
  for (const auto& [id, parts] : files) {
    std::set<int> done;
    for (const FileInfo& p : parts) {
      // The first message decides the content, and the loop ends where another begins. Parts 1, 1,
      // 2 of digest a followed by part 1 of digest b record parts 1 and 2 of a; the second copy of
      // part 1 is passed over by done. Whether the set is complete is not checked here, which is
      // why RestoreFile counts the parts afterwards.
      if (p.md5 != parts.front().md5 || p.total_size != parts.front().total_size) break;
      if (done.insert(p.part).second) RecordStoredPart(p);
    }
  }
}

// Closes a publish: files with a stat 3 row lose their name in the tree, while their mail rows
// stay, and the counter row takes the version in its file_id column.
bool CatalogStore::FinishPublish(int version, int count) {
  return Guarded("FinishPublish", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    db_.Execute(
        SqlFormat("delete from ftable where account_id=%d and file_id in (select file_id from mail "
                  "where account_id=%d and stat=3)",
                  n, n));
    // The published count is subtracted instead of setting up_count to 0, so changes counted in
    // the meantime remain: 5 less 3 leaves 2. The floor stops 2 less 3 from going below 0.
    db_.Execute(
        SqlFormat("update task_folder set file_id=%d, mail_id='', up_count=max(0, up_count-%d) "
                  "where account_id=%d",
                  version, count, n));
    transaction.Commit();
    return true;
  });
}

// Rows with stat 1 or 4 count whether or not the tree names their file; rows with stat 0 count
// when it does. A file with stat 3 rows alone is not listed.
bool CatalogStore::GetLiveContents(std::set<std::pair<int, std::string>>& contents) {
  return Guarded("GetLiveContents", false, [&] {
    const int n = account_id_;
    std::string sql = SqlFormat(
        "select distinct file_id, md5, total_size from mail where account_id=%d and "
        "(stat in (1, 4) or (stat=0 and file_id in (select file_id from ftable where "
        "account_id=%d)))",
        n, n);
    ReadContents(sql, contents);
    return true;
  });
}

long long CatalogStore::GetIntSetting(const char* key, long long fallback) {
  std::string value = GetSetting(key, "GetIntSetting");
  if (value.empty()) return fallback;
  char* end = nullptr;
  long long number = strtoll(value.c_str(), &end, 10);
  // The whole text must be a number: 12 gives 12, while 12x stops at the x and gives the fallback,
  // as an empty value does.
  return end != nullptr && *end == '\0' ? number : fallback;
}

bool CatalogStore::SetIntSetting(const char* key, long long value) {
  return SetSetting(key, std::to_string(value), "SetIntSetting");
}

namespace {

// Settings are shared by the accounts, so the account id is part of the key: name x for account 7
// is stored as x_7.
std::string AccountKey(const char* name, int account_id) {
  return std::string(name) + "_" + std::to_string(account_id);
}

}  // namespace

long long CatalogStore::GetAccountState(const char* name, int account_id, long long fallback) {
  return GetIntSetting(AccountKey(name, account_id).c_str(), fallback);
}

// Reads the text itself instead of going through GetIntSetting, so a value that is not a number
// still counts as set. No row, an empty value and 0 mean not required.
bool CatalogStore::RequiresTls(int account_id) {
  return Guarded("RequiresTls", true, [&] {
    SqlQuery query = db_.Query(SqlFormat("select value from setting where key='%q'",
                                         AccountKey(kRequireTls, account_id).c_str()));
    if (query.Eof()) return false;
    const std::string value = query.Text(0);
    return !value.empty() && value != "0";
  });
}

bool CatalogStore::SetAccountState(const char* name, int account_id, long long value) {
  return SetIntSetting(AccountKey(name, account_id).c_str(), value);
}

// Drops what is known of message UIDs while keeping the files. Index rows are deleted, being
// nothing without their UID; part rows, downloads and logged tables stay with a blank one. Part
// rows keep their stat, and with mail_id empty RecordRemotePart sees them as free and links them
// again when their messages are met. The four changes share a transaction, so no table is left
// holding old UIDs beside an emptied index.
bool CatalogStore::ForgetUids() {
  return Guarded("ForgetUids", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    db_.Execute("update mail set mail_id='' where account_id=? and mail_id!=''", {n});
    db_.Execute("update task_file_down set mail_id='' where account_id=?", {n});
    db_.Execute("delete from msg where account_id=?", {n});
    db_.Execute("update table_log set uid='' where account_id=?", {n});
    transaction.Commit();
    return true;
  });
}
