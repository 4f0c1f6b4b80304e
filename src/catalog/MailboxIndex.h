#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/StoreBase.h"

// What one account keeps of its mailbox: an index of the messages, the folder tables written
// or taken in, and the link between part messages and part rows.
class MailboxIndex : public virtual StoreBase {
 public:
  explicit MailboxIndex(int account_id, UserNotifier* notifier = nullptr,
                        const ProgramHome& home = ProgramHome::Current())
      : StoreBase(account_id, notifier, home) {}

  [[nodiscard]] bool GetIndexKinds(std::map<std::string, int>& kinds);
  [[nodiscard]] bool IndexMessage(const IndexedMessage& message);
  [[nodiscard]] bool UnindexMessages(const std::vector<std::string>& uids);
  // Forgets the messages indexed as unusable, so that they are read again (one a server would
  // not give for a moment was so indexed for good by earlier versions).
  [[nodiscard]] bool ForgetUnusableMessages();
  [[nodiscard]] bool GetIndexedMessages(int kind, std::vector<IndexedMessage>& messages);
  [[nodiscard]] bool SetIndexedKind(const std::string& uid, int kind);
  // The file id a part message carries; false when the index has no such part message.
  [[nodiscard]] bool GetIndexedFileId(const std::string& uid, int& file_id);
  // Records a part message on the part row of the same file id, part, digest and size; a part
  // of another file that happens to share the id is left to the index alone.
  [[nodiscard]] bool RecordRemotePart(const FileInfo& part);
  // Parts appended without their UID learnt (kPartAppended) whose message the index holds
  // take its UID: a run that ended between indexing the message and linking it left them.
  [[nodiscard]] bool LinkAppendedParts();
  // Part rows whose message left the mailbox take a live copy of it, are queued again while the
  // upload's source is at hand, or go. The index must hold only live UIDs by then (the gone ones
  // unindexed first).
  [[nodiscard]] bool RelinkVanishedParts(const std::set<std::string>& live);
  // Parts appended whose message no scan has found yet, as (file id, part).
  [[nodiscard]] bool GetUnlinkedParts(std::set<std::pair<int, int>>& parts);
  // Of `parts` (unlinked before a complete look at the mailbox), those still unlinked after it
  // never arrived or left again: they are queued again while the upload's source is at hand.
  [[nodiscard]] bool RequeueUnlinkedParts(const std::set<std::pair<int, int>>& parts);
  // A chain of changes is read back through the log, so it keeps more entries than a chain may
  // have links; only the newest tables keep their whole text.
  static constexpr int kTableLogKept = 256;
  static constexpr int kTableBodiesKept = 2;
  // `body`: the text of the tree the entry stands for (a table's whole text, or a change's text
  // beginning "[follows]|"), from which a change that follows it is read; the newest tables
  // keep theirs, older ones lose it.
  [[nodiscard]] bool AddTableLog(TableLogEntry& entry, const std::string& body);
  [[nodiscard]] bool GetTableLog(std::vector<TableLogEntry>& entries);
  // False when the entry is no longer in the log; an empty body when it was let go.
  [[nodiscard]] bool GetTableLogBody(int64_t seq, std::string& body);
  [[nodiscard]] bool SetTableLogUid(const std::string& md5, const std::string& uid);
  // The mailbox's UIDs were renumbered: every UID the catalog holds is forgotten, to be learnt
  // again from the messages; no part row or file goes.
  [[nodiscard]] bool ForgetUids();

 private:
  void QueueAgain(const char* where, std::initializer_list<SqlValue> values);
};
