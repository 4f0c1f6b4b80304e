// Reconciliation of the catalog with the mailbox, at the start of every download step: the
// index of messages follows the UID list, part rows learn their UIDs, folder tables are taken
// in and the local tree published (TableSync), and the mailbox is kept to its live parts
// (MailboxScrub).
#include <ctime>

#include "app/Logger.h"
#include "catalog/CatalogStore.h"
#include "engine/MailboxScrub.h"
#include "engine/RemoteInput.h"
#include "engine/SyncEngine.h"
#include "engine/TableSync.h"
#include "message/EmlReader.h"

bool SyncEngine::RemoteScan() {
  const unsigned long changes_at_start = mailbox_changes_;
  // A session that stayed open sees other sessions' appends and expunges only after a command.
  if (download_client_.IsConnected()) {
    download_client_.Noop();
  } else {
    EnsureMailbox(download_client_);
  }
  std::set<std::string> remote;
  if (!download_client_.FetchUidList(remote)) return false;
  CatalogStore store(account_.id, notifier_, home_);
  std::map<std::string, int> indexed;
  if (!store.GetIndexKinds(indexed)) return false;
  std::vector<std::string> gone;
  for (const auto& [uid, kind] : indexed)
    if (remote.count(uid) == 0) gone.push_back(uid);
  if (!store.UnindexMessages(gone) || !store.RelinkVanishedParts(remote)) return false;
  for (const std::string& uid : remote) {
    if (indexed.count(uid) != 0) continue;
    if (!ScanMessage(store, uid)) return false;
  }
  SettleMailbox();
  RefreshTree();
  scanned_changes_ = changes_at_start;
  scanned_once_ = true;
  return true;
}

// One message the catalog does not know. One that is not ours, or whose metadata cannot be
// trusted, is indexed as unusable so that it neither stops later UIDs nor is read again.
bool SyncEngine::ScanMessage(CatalogStore& store, const std::string& uid) {
  if (!download_client_.IsConnected()) EnsureMailbox(download_client_);
  IndexedMessage message;
  message.uid = uid;
  message.seen = std::time(nullptr);
  std::string header;
  if (!download_client_.GetHeader(uid, header)) {
    if (!download_client_.IsConnected()) return false;
    VLOG(LOG_ERROR, "message %s cannot be read, skipped", uid.c_str());
    return store.IndexMessage(message);
  }
  if (header.find("X-vlq-info:") == std::string::npos) {
    VLOG(LOG_ERROR, "message %s is not a storage message, skipped", uid.c_str());
    return store.IndexMessage(message);
  }
  EmlReader reader;
  reader.ParseText(header);
  reader.GetMeta(message.meta);
  message.meta.mail_id = uid;
  if (message.meta.kind != 1) {
    message.kind = RemoteInput::IsDigestText(message.meta.md5) ? kMessageTable : kMessageUnusable;
    return store.IndexMessage(message);
  }
  if (!RemoteInput::IsSafePart(message.meta) || !RemoteInput::IsDigestText(message.meta.md5)) {
    VLOG(LOG_ERROR, "message %s has unusable metadata (file %d part %d/%d), skipped", uid.c_str(),
         message.meta.file_id, message.meta.part, message.meta.total_part);
    return store.IndexMessage(message);
  }
  message.kind = kMessagePart;
  return store.IndexMessage(message) && store.RecordRemotePart(message.meta);
}

void SyncEngine::SettleMailbox() {
  TableSync tables(account_, home_, notifier_);
  bool settled = tables.Run(download_client_, running_);
  if (tables.changed_mailbox) MarkMailboxChanged();
  if (settled && running_ && MailboxScrub(account_, home_, notifier_).Run(download_client_))
    MarkMailboxChanged();
  tables_settled_ = settled;
}
