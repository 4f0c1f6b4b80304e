#include "engine/MailboxScan.h"

#include <ctime>

#include "app/Logger.h"
#include "catalog/CatalogStore.h"
#include "engine/EngineContext.h"
#include "engine/MailboxScrub.h"
#include "engine/RemoteInput.h"
#include "engine/TableSync.h"
#include "mail/ImapClient.h"
#include "message/EmlReader.h"

bool MailboxScan::Run() {
  const unsigned long changes_at_start = context_.mailbox_changes;
  // A session that stayed open sees other sessions' appends and expunges only after a command.
  if (client_.IsConnected()) {
    client_.Noop();
  } else {
    context_.EnsureMailbox(client_);
  }
  std::set<std::string> remote;
  if (!client_.FetchUidList(remote)) return false;
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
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
  context_.RefreshTree();
  scanned_changes_ = changes_at_start;
  scanned_once_ = true;
  return true;
}

// One message the catalog does not know. One that is not ours, or whose metadata cannot be
// trusted, is indexed as unusable so that it neither stops later UIDs nor is read again.
bool MailboxScan::ScanMessage(CatalogStore& store, const std::string& uid) {
  if (!client_.IsConnected()) context_.EnsureMailbox(client_);
  IndexedMessage message;
  message.uid = uid;
  message.seen = std::time(nullptr);
  std::string header;
  if (!client_.GetHeader(uid, header)) {
    if (!client_.IsConnected()) return false;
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

void MailboxScan::SettleMailbox() {
  TableSync tables(context_.account, context_.home, context_.notifier);
  bool settled = tables.Run(client_, context_.running);
  if (tables.changed_mailbox) context_.MarkMailboxChanged();
  if (settled && context_.running &&
      MailboxScrub(context_.account, context_.home, context_.notifier).Run(client_))
    context_.MarkMailboxChanged();
  tables_settled_ = settled;
}

bool MailboxScan::Settled() const {
  return scanned_once_ && scanned_changes_ == context_.mailbox_changes && tables_settled_;
}
