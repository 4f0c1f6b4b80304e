#include "engine/MailboxScan.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "app/Logger.h"
#include "catalog/CatalogBatch.h"
#include "catalog/CatalogStore.h"
#include "crypto/DiskCipher.h"
#include "engine/EngineContext.h"
#include "engine/MailboxScrub.h"
#include "engine/RemoteInput.h"
#include "engine/TableSync.h"
#include "mail/ImapClient.h"
#include "message/EmlReader.h"

namespace {

unsigned long long UidValue(const std::string& uid) {
  return std::strtoull(uid.c_str(), nullptr, 10);
}

}  // namespace

bool MailboxScan::Due() const {
  if (!scanned_once_ || failed_ || remote_hint_) return true;
  // A session lost while waiting (the link dropped, the server ended it) heard nothing since:
  // the mailbox is looked at again on a new one, which then waits in IDLE.
  if (!client_.IsConnected()) return true;
  if (client_.exists() >= 0 && client_.exists() != listed_exists_) return true;
  // A message gone since the listing: the session may have heard of others that came with it
  // (a new table beside the old one it replaces leaves the count the same), and IDLE will not
  // tell of them again.
  if (client_.HasVanished()) return true;
  if (context_.mailbox_changes != scanned_changes_ || context_.local_changes != scanned_local_)
    return true;
  return context_.SteadyNow() - last_pass_ >= context_.poll_interval_ms;
}

bool MailboxScan::Behind() const {
  return scanned_once_ && !failed_ && context_.mailbox_changes != scanned_changes_;
}

// A pass in progress leaves the last outcome standing, so an engine with nothing to do stays
// idle while it looks again.
bool MailboxScan::Run() {
  const unsigned long changes_at_start = context_.mailbox_changes;
  const unsigned long local_at_start = context_.local_changes;
  remote_hint_ = false;
  // A session lost on the way (a folder table cut off mid-read) leaves the pass to be done
  // again at the next step, not at the next poll.
  if (!Pass() || !client_.IsConnected()) {
    failed_ = true;
    return false;
  }
  scanned_changes_ = changes_at_start;
  scanned_local_ = local_at_start;
  scanned_once_ = true;
  failed_ = false;
  last_pass_ = context_.SteadyNow();
  return true;
}

bool MailboxScan::Pass() {
  if (!context_.EnsureMailbox(client_)) return false;
  PhaseScope phase(context_.phase, EnginePhase::kScanning);
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  std::map<std::string, int> indexed;
  std::set<std::string> live;
  std::set<std::pair<int, int>> unlinked;  // read before the listing: their appends ended before it
  // Each run reads once more what the index took for unusable: a message the server would not
  // give for a moment may be whole now.
  if (!CheckUidValidity(store) || (!scanned_once_ && !store.ForgetUnusableMessages()) ||
      !store.GetUnlinkedParts(unlinked) || !store.GetIndexKinds(indexed) ||
      !LiveUids(indexed, live))
    return false;
  std::vector<std::string> gone;
  for (const auto& [uid, kind] : indexed)
    if (live.count(uid) == 0) gone.push_back(uid);
  if (!store.UnindexMessages(gone) || !store.RelinkVanishedParts(live)) return false;
  // A part stored by a run that ended before it learnt the part's UID: the index has it.
  if (!scanned_once_ && !store.LinkAppendedParts()) return false;
  // New messages are read kHeaderBatch headers a command: a first look at a large mailbox
  // costs a round trip per batch, not per message.
  std::vector<std::string> fresh;
  std::map<std::string, Unasked> unread;
  for (const std::string& uid : live) {
    if (indexed.count(uid) != 0) continue;
    auto failed = unread_.find(uid);
    if (failed != unread_.end() && !MayAskAgain(failed->second))
      unread.insert(*failed);
    else
      fresh.push_back(uid);
  }
  unread_ = std::move(unread);
  for (size_t at = 0; at < fresh.size(); at += kHeaderBatch) {
    const std::vector<std::string> batch(
        fresh.begin() + static_cast<long>(at),
        fresh.begin() + static_cast<long>(std::min(fresh.size(), at + kHeaderBatch)));
    std::map<std::string, std::string> headers;
    bool refused = false;
    if (!context_.EnsureMailbox(client_) || !client_.GetHeaders(batch, headers, refused))
      return false;
    {
      // One commit for the batch; none of it counts unless all of it is written.
      CatalogBatch together(store);
      for (const auto& [uid, header] : headers)
        if (!ScanMessage(store, uid, &header)) return false;
      if (!together.Commit()) return false;
    }
    // Those left out of the answer are asked for one by one, outside the batch: the catalog is
    // never held over a round trip. After a NO they wait for a later session.
    for (const std::string& uid : batch) {
      if (headers.count(uid) != 0) continue;
      if (refused)
        Unread(uid);
      else if (!ScanMessage(store, uid, nullptr))
        return false;
    }
  }
  if (!store.RequeueUnlinkedParts(unlinked)) return false;
  unlinked_at_listing_ = std::move(unlinked);
  // A big mailbox's listing is not held through the table pass.
  const bool went = !gone.empty();
  for (auto* uids : {&gone, &fresh}) std::vector<std::string>().swap(*uids);
  std::map<std::string, int>().swap(indexed);
  std::set<std::string>().swap(live);
  // The tree changes with a table taken in or a message gone, not with parts indexed.
  if (SettleMailbox() || went) context_.RefreshTree();
  return true;
}

bool MailboxScan::CheckUidValidity(CatalogStore& store) {
  const unsigned long long now = client_.uidvalidity();
  if (now == 0) return true;  // the server did not say; there is nothing to compare
  const int id = context_.account.id;
  long long known = 0;
  if (!store.ReadAccountState(AccountStore::kUidValidity, id, known)) return false;
  if (known == static_cast<long long>(now)) {
    context_.mailbox_validity = now;
    return true;
  }
  if (known != 0) {
    VLOG(LOG_ERROR,
         "the mailbox of %s was renumbered (UIDVALIDITY %lld -> %llu): its UIDs are "
         "learnt again",
         context_.account.user.c_str(), known, now);
    if (!store.ForgetUids()) return false;
    listed_through_ = 0;
  }
  if (!store.SetAccountState(AccountStore::kUidValidity, id, static_cast<long long>(now)))
    return false;
  context_.mailbox_validity = now;
  return true;
}

bool MailboxScan::LiveUids(const std::map<std::string, int>& indexed, std::set<std::string>& live) {
  bool listed = false;
  if (!LiveFromChanges(indexed, live, listed)) return false;
  if (!listed) {
    live.clear();
    if (!client_.FetchUidList(live)) return false;
  }
  for (const std::string& uid : live) listed_through_ = std::max(listed_through_, UidValue(uid));
  listed_exists_ = client_.exists();
  return true;
}

// The index up to the highest UID a scan listed, plus the UIDs above it, less those reported
// gone, is the mailbox when their count is the server's count. (The index may hold UIDs above
// that mark that the upload indexed itself, with holes below them that only a listing fills: a
// table this session appended, a part another client removed.) A count above it means more came
// meanwhile (look again); below it, something went unreported (`listed` stays false: list
// everything).
bool MailboxScan::LiveFromChanges(const std::map<std::string, int>& indexed,
                                  std::set<std::string>& live, bool& listed) {
  std::set<std::string> fresh, vanished;
  unsigned long long from = listed_through_ + 1;
  for (int round = 0; round < kNewUidRounds; ++round) {
    if (!client_.FetchUidsFrom(from, fresh)) return false;
    bool complete = true;
    std::set<std::string> went = client_.TakeVanished(complete);
    if (!complete || client_.exists() < 0) return true;
    vanished.insert(went.begin(), went.end());
    live.clear();
    for (const auto& [uid, kind] : indexed)
      if (UidValue(uid) <= listed_through_ && vanished.count(uid) == 0) live.insert(uid);
    for (const auto& [uid, session] : unread_)
      if (UidValue(uid) <= listed_through_ && vanished.count(uid) == 0) live.insert(uid);
    for (const std::string& uid : fresh)
      if (vanished.count(uid) == 0) live.insert(uid);
    const long long count = static_cast<long long>(live.size());
    if (count == client_.exists()) {
      listed = true;
      return true;
    }
    if (count > client_.exists()) return true;
    for (const std::string& uid : fresh) from = std::max(from, UidValue(uid) + 1);
  }
  return true;
}

// One message the catalog does not know. One that is not ours, or whose metadata cannot be
// trusted, is indexed as unusable so that it neither stops later UIDs nor is read again.
bool MailboxScan::ScanMessage(CatalogStore& store, const std::string& uid,
                              const std::string* fetched) {
  if (!context_.EnsureMailbox(client_)) return false;
  IndexedMessage message;
  message.uid = uid;
  message.seen = context_.Now();
  std::string header = fetched != nullptr ? *fetched : std::string();
  if (fetched == nullptr && !client_.GetHeader(uid, header)) {
    if (!client_.IsConnected()) return false;
    if (client_.AnsweredNo()) {
      Unread(uid);
      return true;
    }
    VLOG(LOG_ERROR, "message %s cannot be read, skipped", uid.c_str());
    return store.IndexMessage(message);
  }
  if (!ReadHeader(uid, header, message, context_.cipher.get()) || message.kind != kMessagePart)
    return store.IndexMessage(message);
  // Both or neither: a message indexed without its part row linked is never looked at again.
  CatalogBatch both(store);
  return store.IndexMessage(message) && store.RecordRemotePart(message.meta) && both.Commit();
}

// Not at once on the session that could not have it: a server may end a session that asks
// again for a message it failed.
bool MailboxScan::MayAskAgain(const Unasked& asked) const {
  return asked.session != client_.logins() || context_.SteadyNow() - asked.at >= kUnreadRetryMs;
}

void MailboxScan::Unread(const std::string& uid) {
  VLOG(LOG_ERROR, "message %s cannot be read now (%s); it is asked for again later", uid.c_str(),
       client_.last_answer().c_str());
  unread_[uid] = Unasked{client_.logins(), context_.SteadyNow()};
}

bool MailboxScan::ReadHeader(const std::string& uid, const std::string& header,
                             IndexedMessage& message, const DiskCipher* cipher) {
  message.uid = uid;
  message.kind = kMessageUnusable;
  if (header.find("X-vlq-info:") == std::string::npos &&
      header.find("X-vlq-change:") == std::string::npos) {
    VLOG(LOG_ERROR, "message %s is not a storage message, skipped", uid.c_str());
    return false;
  }
  EmlReader reader;
  reader.ParseText(header);
  reader.GetMeta(message.meta);
  message.meta.uid = uid;
  if (message.meta.kind == kRecordChange) {
    if (RemoteInput::IsDigestText(message.meta.md5) &&
        RemoteInput::IsDigestText(message.meta.follows) && message.meta.origin > 0 &&
        message.meta.seq > 0)
      message.kind = kMessageChange;
    return true;
  }
  if (message.meta.kind != kRecordPart) {
    if (RemoteInput::IsDigestText(message.meta.md5)) message.kind = kMessageTable;
    return true;
  }
  if (!RemoteInput::IsSafePart(message.meta) || !RemoteInput::IsDigestText(message.meta.md5)) {
    VLOG(LOG_ERROR, "message %s has unusable metadata (file %d part %d/%d), skipped", uid.c_str(),
         message.meta.file_id, message.meta.part, message.meta.total_part);
    return false;
  }
  if (cipher != nullptr && !OpenName(*cipher, message.meta)) {
    VLOG(LOG_ERROR, "message %s is %s, skipped", uid.c_str(), DiskCipher::kRefused);
    return false;
  }
  message.kind = kMessagePart;
  return true;
}

// The name carries the part's place after the sealed text: "TEXT(第2部分)".
bool MailboxScan::OpenName(const DiskCipher& cipher, FileInfo& meta) {
  const std::string sealed = meta.name.substr(0, meta.name.find('('));
  std::string name;
  if (!cipher.OpenName(meta.file_id, sealed, name)) return false;
  meta.name = name;
  return true;
}

bool MailboxScan::SettleMailbox() {
  const int64_t now = context_.SteadyNow();
  if (context_.uploading && now - last_tables_ < kBusyTableMs) {
    tables_settled_ = false;
    return false;
  }
  last_tables_ = now;
  TableSync tables(context_.account, context_.home, context_.notifier);
  tables.clock = context_.clock;
  tables.refused_size = context_.table_refused;
  tables.may_publish = MayPublish(now) && context_.MayOfferTable();
  tables.unlinked_at_listing = std::move(unlinked_at_listing_);
  tables.unread_messages = unread_.size();
  unlinked_at_listing_.clear();
  // Marks change with time too (tombstones and announcements lapse, a change comes due for a
  // whole table): an unchanged mailbox is marked again now and then.
  tables.last_settled = settled_state_;
  tables.may_skip = now - settled_at_ < kRemarkMs;
  // What was taken in is listed before this installation publishes and cleans up after it.
  bool listed = false;
  tables.taken_in_hook = [&] { listed = context_.RefreshTree(); };
  bool settled = false;
  {
    PhaseScope phase(context_.phase, EnginePhase::kFolderTable);
    settled = tables.Run(client_, context_.running);
  }
  context_.table_limit = tables.refused_limit;
  context_.table_refused = tables.refused_size;
  if (settled) ++context_.publications;
  if (settled && !tables.skipped) {
    settled_state_ = tables.settled_state;
    settled_at_ = now;
  }
  if (!settled) settled_state_.clear();
  if (tables.appended_table) {
    Published(now);
    context_.RecheckMailboxRoom(client_);
  }
  if (tables.over_quota) context_.NoteMailboxFull(client_, true);
  if (tables.changed_mailbox) context_.MarkMailboxChanged();
  for (const FinishedTransfer& notice : tables.notices) context_.FileEnded(notice);
  // A full mailbox still sheds what it may: the table waits for the room that frees. A change
  // not read yet may name parts this installation cannot see named.
  const bool read = (settled || (context_.mailbox_full && tables.taken_in)) && !tables.waiting;
  MailboxScrub scrub(context_.account, context_.home, context_.notifier, arrivals_);
  scrub.clock = context_.clock;
  if (read && context_.running && scrub.Run(client_)) {
    context_.MarkMailboxChanged();
    context_.RecheckMailboxRoom(client_);
  }
  tables_settled_ = settled;
  return !listed && !tables.skipped;
}

bool MailboxScan::MayPublish(int64_t now) const {
  return publish_streak_ < kPublishStreak || now - last_publish_ >= kRepublishMs;
}

void MailboxScan::Published(int64_t now) {
  const unsigned long local = context_.local_changes;
  publish_streak_ = local == local_at_publish_ ? publish_streak_ + 1 : 1;
  local_at_publish_ = local;
  last_publish_ = now;
}

bool MailboxScan::Settled() const {
  return scanned_once_ && !failed_ && scanned_changes_ == context_.mailbox_changes &&
         tables_settled_;
}
