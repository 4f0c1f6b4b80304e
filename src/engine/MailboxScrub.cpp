#include "engine/MailboxScrub.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <span>
#include <tuple>

#include "app/Logger.h"
#include "catalog/CatalogStore.h"
#include "engine/EngineContext.h"
#include "engine/RemoteInput.h"
#include "engine/Trash.h"
#include "mail/ImapClient.h"
#include "message/FolderTable.h"

namespace {

std::string ContentOf(const FileInfo& meta) { return ContentKey(meta.md5, meta.total_size); }

}  // namespace

// The base names what other installations may still name: its live files, the files in its
// trash and the uploads announced keep their parts; files the trash let go lose them at once,
// like a cancelled upload.
bool MailboxScrub::NamedByBase(CatalogStore& store, std::set<std::pair<int, std::string>>& live,
                               std::set<std::pair<int, std::string>>& gone) {
  std::string body;
  TreeSnapshot base;
  if (!store.GetBase(body) || (!body.empty() && !FolderTable::ParseSnapshot(body, base)))
    return false;
  const int64_t retention = Trash::RetentionSeconds(store), now = ReadClock(clock);
  for (const auto& [id, mark] : base.file_marks) {
    if (mark.content.empty()) continue;
    if (!mark.deleted || Trash::Holds(mark, retention, now)) {
      live.insert({id, mark.content});
    } else {
      gone.insert({id, mark.content});
    }
  }
  // Uploads other installations announced keep their parts however long they pause.
  for (const auto& [origin, announcement] : base.uploads)
    for (const UploadNotice& file : announcement.files) live.insert({file.file_id, file.content});
  return true;
}

bool MailboxScrub::AllTablesRead(CatalogStore& store) {
  std::vector<IndexedMessage> aside;
  if (!store.GetIndexedMessages(kMessageTableSetAside, aside)) return false;
  const long long count = static_cast<long long>(aside.size());
  if (store.GetAccountState(AccountStore::kTablesSetAside, account_.id, -1) != count) {
    if (count > 0)
      VLOG(LOG_WARNING,
           "clean-up of the mailbox waits: %lld folder table(s) set aside may name parts this "
           "installation cannot see named",
           count);
    if (!store.SetAccountState(AccountStore::kTablesSetAside, account_.id, count))
      VLOG(LOG_WARNING, "scrub: the tables set aside are not recorded for the status");
  }
  return count == 0;
}

bool MailboxScrub::LearnArrivals(ImapClient& client,
                                 const std::vector<const IndexedMessage*>& messages) {
  std::vector<std::string> unknown;
  for (const IndexedMessage* m : messages)
    if (arrivals_.count(m->uid) == 0) unknown.push_back(m->uid);
  return unknown.empty() || client.FetchArrivals(unknown, arrivals_);
}

bool MailboxScrub::ArrivedBefore(std::span<const IndexedMessage* const> group,
                                 long long horizon) const {
  return std::all_of(group.begin(), group.end(), [&](const IndexedMessage* m) {
    auto found = arrivals_.find(m->uid);
    return found != arrivals_.end() && found->second <= horizon;
  });
}

bool MailboxScrub::Run(ImapClient& client) {
  CatalogStore store(account_.id, notifier_, home_);
  if (!AllTablesRead(store)) return false;
  long long grace = store.GetIntSetting(kGraceSetting, kDefaultGraceSeconds);
  if (grace < 0) grace = kDefaultGraceSeconds;
  std::vector<IndexedMessage> parts;
  std::set<std::pair<int, std::string>> live, cancelled;
  if (!store.GetIndexedMessages(kMessagePart, parts) || !store.GetLiveContents(live) ||
      !store.GetCancelledUploads(cancelled) || !NamedByBase(store, live, cancelled))
    return false;

  // Sorted by file, bytes, part and UID, the copies of a part and the parts of a file's bytes
  // stand together: on a big disk no map holds a key per message.
  auto file_of = [](const IndexedMessage* m) {
    return std::tie(m->meta.file_id, m->meta.md5, m->meta.total_size);
  };
  std::vector<const IndexedMessage*> order;
  order.reserve(parts.size());
  for (const IndexedMessage& m : parts) order.push_back(&m);
  std::sort(order.begin(), order.end(), [&](const IndexedMessage* a, const IndexedMessage* b) {
    if (file_of(a) != file_of(b)) return file_of(a) < file_of(b);
    if (a->meta.part != b->meta.part) return a->meta.part < b->meta.part;
    return RemoteInput::UidLess(a->uid, b->uid);
  });
  std::set<std::string> doomed;
  std::vector<std::span<const IndexedMessage* const>> files;
  for (size_t at = 0, end = 0; at < order.size(); at = end) {
    for (end = at + 1; end < order.size() && file_of(order[end]) == file_of(order[at]); ++end)
      // Every installation keeps the same copy of a part, the oldest; the others relearn it.
      if (order[end]->meta.part == order[end - 1]->meta.part) doomed.insert(order[end]->uid);
    files.emplace_back(order.data() + at, end - at);
  }
  auto content = [](std::span<const IndexedMessage* const> group) {
    return std::make_pair(group.front()->meta.file_id, ContentOf(group.front()->meta));
  };
  // Orphans are dated by the server, the same for every installation: one that first sees a
  // paused upload's parts today does not count from today, nor one whose clock is ahead from
  // its own.
  const long long horizon = static_cast<long long>(ReadClock(clock)) - grace;
  std::vector<const IndexedMessage*> orphans;
  std::vector<std::span<const IndexedMessage* const>> unnamed;
  for (const auto& group : files) {
    const auto key = content(group);
    if (live.count(key) != 0) continue;
    if (cancelled.count(key) != 0) {
      for (const IndexedMessage* m : group) doomed.insert(m->uid);
    } else {
      unnamed.push_back(group);
      if (orphans.size() < kMaxPerPass) orphans.insert(orphans.end(), group.begin(), group.end());
    }
  }
  if (!orphans.empty() && !LearnArrivals(client, orphans)) return false;
  for (const auto& group : unnamed)
    if (ArrivedBefore(group, horizon))
      for (const IndexedMessage* m : group) doomed.insert(m->uid);
  if (doomed.empty()) return false;
  std::vector<std::string> uids(doomed.begin(), doomed.end());
  if (uids.size() > kMaxPerPass) uids.resize(kMaxPerPass);
  VLOG(LOG_INFO, "scrub: removing %zu part messages", uids.size());
  long long before = 0, after = 0, limit = 0;
  const bool measured = client.GetQuota(EngineContext::MailboxOf(account_), before, limit);
  if (!client.DeleteMessages(uids)) return false;
  // What the deletion freed, for the user to see that it did.
  if (measured && client.GetQuota(EngineContext::MailboxOf(account_), after, limit) &&
      !(store.SetAccountState(AccountStore::kFreedBefore, account_.id, before) &&
        store.SetAccountState(AccountStore::kFreedAfter, account_.id, after) &&
        store.SetAccountState(AccountStore::kFreedAt, account_.id, ReadClock(clock))))
    VLOG(LOG_WARNING, "scrub: the quota before and after could not be recorded");
  // Gone from the server either way: an index that keeps them is put right by the next scan.
  if (!store.UnindexMessages(uids)) VLOG(LOG_WARNING, "scrub: the index still names them");
  return true;
}
