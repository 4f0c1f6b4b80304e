#include "catalog/MailboxIndex.h"

#include <tuple>

namespace {}  // namespace

bool MailboxIndex::GetIndexKinds(std::map<std::string, int>& kinds) {
  return Guarded("GetIndexKinds", false, [&] {
    // The map is not cleared first: a UID already in it gets the stored kind, and other entries
    // stay.
    for (SqlQuery q = db_.Query("select uid, kind from msg where account_id=?", {account_id_});
         !q.Eof(); q.Next())
      kinds[q.Text(0)] = q.Int(1);
    return true;
  });
}

bool MailboxIndex::IndexMessage(const IndexedMessage& m) {
  return Guarded("IndexMessage", false, [&] {
    const FileInfo& f = m.meta;
    // A row that conflicts on a unique key is replaced whole, so kind and seen must be right in m
    // too. The UID comes from m.uid; f.mail_id is not stored.
    db_.Execute(
        "insert or replace into msg(account_id, uid, kind, file_id, part, total_part, "
        "size, total_size, md5, time, seen) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {account_id_, m.uid, m.kind, f.file_id, f.part, f.total_part, f.size, f.total_size, f.md5,
         f.time, m.seen});
    return true;
  });
}

bool MailboxIndex::UnindexMessages(const std::vector<std::string>& uids) {
  if (uids.empty()) return true;
  return Guarded("UnindexMessages", false, [&] {
    // One transaction covers the whole list, so the index does not lose only some of these UIDs.
    SqlTransaction transaction(db_);
    for (const std::string& uid : uids)
      db_.Execute("delete from msg where account_id=? and uid=?", {account_id_, uid});
    transaction.Commit();
    return true;
  });
}

bool MailboxIndex::ForgetUnusableMessages() {
  return Guarded("ForgetUnusableMessages", false, [&] {
    db_.Execute("delete from msg where account_id=? and kind=?",
                {account_id_, static_cast<long long>(kMessageUnusable)});
    return true;
  });
}

bool MailboxIndex::GetIndexedMessages(int kind, std::vector<IndexedMessage>& messages) {
  return Guarded("GetIndexedMessages", false, [&] {
    const char* sql =
        "select uid, file_id, part, total_part, size, total_size, md5, time, seen from "
        "msg where account_id=? and kind=?";
    for (SqlQuery q = db_.Query(sql, {account_id_, kind}); !q.Eof(); q.Next()) {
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
      m.meta.uid = m.uid;
      m.seen = q.Int64(8);
      messages.push_back(std::move(m));
    }
    return true;
  });
}

bool MailboxIndex::GetIndexedFileId(const std::string& uid, int& file_id) {
  return Guarded("GetIndexedFileId", false, [&] {
    SqlQuery q = db_.Query("select file_id from msg where account_id=? and uid=? and kind=1",
                           {account_id_, uid});
    // Without a matching row file_id keeps the caller's value.
    if (q.Eof()) return false;
    file_id = q.Int(0);
    return true;
  });
}

bool MailboxIndex::SetIndexedKind(const std::string& uid, int kind) {
  return Guarded("SetIndexedKind", false, [&] {
    // A UID that is not in the index changes no row, and the result is still true.
    db_.Execute("update msg set kind=? where account_id=? and uid=?", {kind, account_id_, uid});
    return true;
  });
}

bool MailboxIndex::RecordRemotePart(const FileInfo& part) {
  return Guarded("RecordRemotePart", false, [&] {
    SqlTransaction transaction(db_);
    bool other_file = false, has_row = false, row_free = false;
    int state = 0;
    {
      SqlQuery q = db_.Query(
          "select part, md5, total_size, uid, state, uid in (select uid from msg "
          "where account_id=?) from file_part where account_id=? and file_id=?",
          {account_id_, account_id_, part.file_id});
      for (; !q.Eof(); q.Next()) {
        if (q.Text(1) != part.md5 || q.Int64(2) != part.total_size) other_file = true;
        if (q.Int(0) != part.part) continue;
        has_row = true;
        state = q.Int(4);
        row_free = q.Text(3).empty() || q.Int(5) == 0;
      }
    }
    if (other_file) {
      VLOG(LOG_WARNING, "part message %s does not belong to file %d here", part.uid.c_str(),
           part.file_id);
    } else if (!has_row) {
      RecordStoredPart(part);
    } else if (row_free) {
      // The bytes are in the mailbox: a part still queued here need not travel again.
      db_.Execute("update file_part set uid=?, state=? where account_id=? and file_id=? and part=?",
                  {part.uid, state == kPartDeleted ? kPartDeleted : kPartStored, account_id_,
                   part.file_id, part.part});
      if (state == kPartQueued)
        db_.Execute("delete from upload_queue where account_id=? and file_id=? and part=?",
                    {account_id_, part.file_id, part.part});
    }
    transaction.Commit();
    return true;
  });
}

bool MailboxIndex::LinkAppendedParts() {
  return Guarded("LinkAppendedParts", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    std::vector<std::tuple<int, int, std::string>> found;  // file id, part, UID
    {
      SqlQuery q = db_.Query(
          "select m.file_id, m.part, (select g.uid from msg g where "
          "g.account_id=m.account_id and g.kind=? and g.file_id=m.file_id and "
          "g.part=m.part and g.md5=m.md5 and g.total_size=m.total_size and g.uid not in "
          "(select uid from file_part where account_id=m.account_id) limit 1) from file_part m "
          "where m.account_id=? and m.state=? and m.uid=''",
          {kMessagePart, n, kPartAppended});
      for (; !q.Eof(); q.Next())
        if (!q.Text(2).empty()) found.emplace_back(q.Int(0), q.Int(1), q.Text(2));
    }
    for (const auto& [file_id, part, uid] : found) {
      VLOG(LOG_INFO, "part %d of file %d is message %s", part, file_id, uid.c_str());
      db_.Execute(
          "update file_part set uid=?, state=? where account_id=? and file_id=? and part=? "
          "and state=? and uid=''",
          {uid, kPartStored, n, file_id, part, kPartAppended});
    }
    transaction.Commit();
    return true;
  });
}

bool MailboxIndex::RelinkVanishedParts(const std::set<std::string>& live) {
  // Called after the gone UIDs left the index, which then holds only live ones: a part whose
  // UID is not in it is the only kind that can have vanished, and SQLite finds those without
  // handing every part row over.
  std::vector<std::string> vanished;
  const bool listed = Guarded("RelinkVanishedParts", false, [&] {
    for (SqlQuery q =
             db_.Query("select distinct uid from file_part where account_id=? and uid!='' and "
                       "uid not in (select uid from msg where account_id=?)",
                       {account_id_, account_id_});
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
        SqlQuery q = db_.Query(
            "select g.uid from file_part p, msg g where p.account_id=? and "
            "g.account_id=p.account_id and p.uid=? and g.kind=1 and "
            "g.file_id=p.file_id and g.part=p.part and g.md5=p.md5 and "
            "g.total_size=p.total_size and g.uid!=? and g.uid not in (select uid from "
            "file_part where account_id=p.account_id)",
            {n, uid, uid});
        for (; !q.Eof() && copy.empty(); q.Next()) {
          if (live.count(q.Text(0)) != 0) copy = q.Text(0);
        }
      }
      if (copy.empty()) {
        // A part of an upload not yet named by a table, whose source is still at hand, is sent
        // again (another installation's clean-up, a mailbox restored): the file is never named
        // without it.
        QueueAgain("account_id=? and uid=?", {n, uid});
        db_.Execute("delete from file_part where account_id=? and uid=?", {n, uid});
      } else {
        db_.Execute("update file_part set uid=? where account_id=? and uid=?", {copy, n, uid});
      }
    }
    transaction.Commit();
    return true;
  });
}

bool MailboxIndex::GetUnlinkedParts(std::set<std::pair<int, int>>& parts) {
  return Guarded("GetUnlinkedParts", false, [&] {
    for (SqlQuery q = db_.Query(
             "select file_id, part from file_part where account_id=? and state=? and uid=''",
             {account_id_, kPartAppended});
         !q.Eof(); q.Next())
      parts.insert({q.Int(0), q.Int(1)});
    return true;
  });
}

bool MailboxIndex::RequeueUnlinkedParts(const std::set<std::pair<int, int>>& parts) {
  if (parts.empty()) return true;
  return Guarded("RequeueUnlinkedParts", false, [&] {
    SqlTransaction transaction(db_);
    for (const auto& [file_id, part] : parts)
      QueueAgain("account_id=? and file_id=? and part=? and state=? and uid=''",
                 {account_id_, file_id, part, kPartAppended});
    transaction.Commit();
    return true;
  });
}

// The part rows `where` picks whose upload's source is still at hand wait for upload again,
// read from that source; inside the caller's transaction.
void MailboxIndex::QueueAgain(const char* where, std::initializer_list<SqlValue> values) {
  const std::string picked = std::string(where) + " and local_path!=''";
  db_.Execute(SqlFormat("insert into upload_queue(account_id, file_id, part) select account_id, "
                        "file_id, part from file_part where %s",
                        picked.c_str()),
              values);
  db_.Execute(
      SqlFormat("update file_part set state=%d, uid='' where %s", kPartQueued, picked.c_str()),
      values);
}

bool MailboxIndex::AddTableLog(TableLogEntry& entry, const std::string& body) {
  return Guarded("AddTableLog", false, [&] {
    SqlTransaction transaction(db_);
    db_.Execute(
        "insert into table_log(account_id, uid, version, md5, content, body) values(?, "
        "?, ?, ?, ?, ?)",
        {account_id_, entry.uid, entry.version, entry.md5, entry.content, body});
    entry.seq = db_.LastRowId();
    db_.Execute(
        "delete from table_log where account_id=? and seq not in (select seq from "
        "table_log where account_id=? order by seq desc limit ?)",
        {account_id_, account_id_, kTableLogKept});
    const char* table = "body!='' and substr(body, 1, 10)!='[follows]|'";
    db_.Execute(SqlFormat("update table_log set body='' where account_id=? and %s and seq not in "
                          "(select seq from table_log where account_id=? and %s order by seq "
                          "desc limit ?)",
                          table, table),
                {account_id_, account_id_, kTableBodiesKept});
    transaction.Commit();
    return true;
  });
}

bool MailboxIndex::GetTableLogBody(int64_t seq, std::string& body) {
  return Guarded("GetTableLogBody", false, [&] {
    SqlQuery q = db_.Query("select body from table_log where account_id=? and seq=?",
                           {account_id_, static_cast<long long>(seq)});
    if (q.Eof()) return false;
    body = q.Text(0);
    return true;
  });
}

bool MailboxIndex::GetTableLog(std::vector<TableLogEntry>& entries) {
  return Guarded("GetTableLog", false, [&] {
    // Oldest first and without the body, which GetTableLogBody fetches for a single seq.
    const char* sql =
        "select seq, uid, version, md5, content from table_log where account_id=? "
        "order by seq";
    for (SqlQuery q = db_.Query(sql, {account_id_}); !q.Eof(); q.Next())
      entries.push_back(TableLogEntry{q.Int64(0), q.Text(1), q.Int(2), q.Text(3), q.Text(4)});
    return true;
  });
}

bool MailboxIndex::SetTableLogUid(const std::string& md5, const std::string& uid) {
  return Guarded("SetTableLogUid", false, [&] {
    // Fills in rows that have no UID yet; one already recorded is not overwritten, even when the
    // digest matches.
    db_.Execute("update table_log set uid=? where account_id=? and md5=? and uid=''",
                {uid, account_id_, md5});
    return true;
  });
}

bool MailboxIndex::ForgetUids() {
  return Guarded("ForgetUids", false, [&] {
    SqlTransaction transaction(db_);
    const int n = account_id_;
    db_.Execute("update file_part set uid='' where account_id=? and uid!=''", {n});
    db_.Execute("delete from msg where account_id=?", {n});
    db_.Execute("update table_log set uid='' where account_id=?", {n});
    transaction.Commit();
    return true;
  });
}
