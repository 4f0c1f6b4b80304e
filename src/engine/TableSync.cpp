#include "engine/TableSync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "app/LocalName.h"
#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "crypto/DiskCipher.h"
#include "engine/EngineContext.h"
#include "engine/RemoteInput.h"
#include "engine/StagedSource.h"
#include "engine/TableMerge.h"
#include "engine/Trash.h"
#include "mail/ImapClient.h"
#include "message/FolderTable.h"
#include "message/Md5Digest.h"
#include "message/TextCodec.h"
#include "message/TreeDelta.h"
#include "service/TransferProgress.h"

namespace {

bool TableBefore(const IndexedMessage& a, const IndexedMessage& b) {
  if (a.meta.file_id != b.meta.file_id) return a.meta.file_id < b.meta.file_id;
  return RemoteInput::UidLess(a.uid, b.uid);
}

std::string Digest(const std::string& bytes) {
  Md5Digest digest;
  digest.Update(bytes);
  return digest.Text();
}

// The tree alone, whoever wrote it and whatever it started from: the root line's tag (its last
// field, the root being the first folder line) is read as 0.
std::string ContentDigest(const TreeSnapshot& tree) {
  std::string text = FolderTable::BuildText(tree);
  auto root = tree.folders.find(kRootFolderId);
  if (root != tree.folders.end() && root->second.time != 0) {
    const size_t end = text.find("\r\n", text.find("\r\n") + 2);
    const size_t field = text.rfind('|', end);
    if (end != std::string::npos && field != std::string::npos)
      text.replace(field + 1, end - field - 1, "0");
  }
  return Digest(text);
}

// The root folder's time field of a table we write names the newest table its writer had taken
// in (a number made of that table's digest text). Readers that do not know it keep it as the
// root's time; merges go by the marks, so it only tells a reader of the log what a table followed.
int ParentTag(const std::string& md5) {
  return 1 + static_cast<int>(std::strtol(md5.substr(0, 7).c_str(), nullptr, 16));
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool TableSync::Run(ImapClient& client, const std::atomic<bool>& running) {
  changed_mailbox = false;
  // An encrypted disk whose key cannot be read never gets a table in the clear.
  if (!account_.disk_key.empty() && !cipher_) return false;
  CatalogStore store(account_.id, notifier_, home_);
  int count = 0;
  std::vector<IndexedMessage> live;
  std::vector<TableLogEntry> log;
  if (!store.GetUpFolderCount(count) || !ReadTables(store, live) || !store.GetTableLog(log))
    return false;
  appending_ = store.GetAccountText(AccountStore::kTableAppending, account_.id);
  auto setting = [&](const char* key, size_t fallback) {
    const long long value = store.GetIntSetting(key, static_cast<long long>(fallback));
    return static_cast<size_t>(std::clamp<long long>(value, 0, 1LL << 40));
  };
  chain_share_ = setting(kChainShareSetting, kChainShare);
  max_chain_ = std::min(setting(kMaxChainSetting, kMaxChain), kMaxChain);
  max_pieces_ = std::clamp<size_t>(setting(kMaxPiecesSetting, FolderTable::kMaxPieces), 1,
                                   FolderTable::kMaxPieces);
  // By version: what a change follows comes before it.
  std::sort(live.begin(), live.end(), TableBefore);
  bool complete = true, read_any = false;
  std::set<std::string> tried;  // the pieces of one table are read together
  for (const IndexedMessage& table : live) {
    if (!running) return false;
    auto known = std::find_if(log.begin(), log.end(),
                              [&](const TableLogEntry& e) { return e.md5 == table.meta.md5; });
    if (known != log.end()) {
      if (known->uid.empty() && !store.SetTableLogUid(table.meta.md5, table.uid))
        VLOG(LOG_WARNING, "folder table %s: its UID is not in the log", table.uid.c_str());
      continue;
    }
    const bool piece = table.kind == kMessageTable && table.meta.total_part > 1;
    if (piece && (!tried.insert(table.meta.md5).second || IsStray(live, table))) continue;
    const bool read = table.kind == kMessageChange ? TakeInChange(store, client, table, log)
                      : piece                      ? TakeInPieces(store, client, live, table, log)
                                                   : TakeIn(store, client, table, log);
    complete = read && complete;
    read_any = true;
  }
  // Kept for `status`: while something waits, nothing leaves the mailbox.
  const long long waits = static_cast<long long>(waiting);
  if (store.GetAccountState(AccountStore::kTablesWaiting, account_.id, -1) != waits &&
      !store.SetAccountState(AccountStore::kTablesWaiting, account_.id, waits))
    VLOG(LOG_WARNING, "what waits is not recorded for the status");
  // A table that could not be read now may carry changes: nothing is published over it yet.
  if (!complete || !running) return false;
  taken_in = true;
  if (read_any && taken_in_hook) taken_in_hook();
  // Those of the pass not set aside on the way.
  std::vector<IndexedMessage> usable, still;
  if (!ReadTables(store, still)) return false;
  std::set<std::string> uids;
  for (const IndexedMessage& table : still) uids.insert(table.uid);
  for (const IndexedMessage& table : live)
    if (uids.count(table.uid) != 0) usable.push_back(table);
  settled_state = StateOf(count, usable);
  // Nothing read, nothing changed here, the same messages as when the last pass settled: the
  // tree is the one published then, and marking it again over the whole disk finds just that.
  skipped = may_skip && !read_any && count == 0 && settled_state == last_settled;
  if (skipped) return true;
  return Publish(store, client, usable, log, count);
}

bool TableSync::ReadTables(MailboxIndex& store, std::vector<IndexedMessage>& messages) {
  std::vector<IndexedMessage> changes;
  if (!store.GetIndexedMessages(kMessageTable, messages) ||
      !store.GetIndexedMessages(kMessageChange, changes))
    return false;
  messages.insert(messages.end(), changes.begin(), changes.end());
  return true;
}

// The tables and changes of the mailbox (sorted) and the count of changes waiting here.
std::string TableSync::StateOf(int count, const std::vector<IndexedMessage>& messages) {
  std::string state = std::to_string(count);
  for (const IndexedMessage& m : messages) state += "|" + m.uid + ":" + m.meta.md5;
  return Digest(state);
}

// What the next pass will find when nothing else happens meanwhile: the messages of this one
// without those it removed, and the one it appended. Unknown without the appended UID.
void TableSync::ExpectNext(const ImapClient& client, std::vector<IndexedMessage> live,
                           const std::vector<std::string>& removed, int version,
                           const std::string& md5) {
  settled_state.clear();
  if (client.appended_uid().empty()) return;
  std::erase_if(live, [&](const IndexedMessage& m) {
    return std::find(removed.begin(), removed.end(), m.uid) != removed.end();
  });
  IndexedMessage mine;
  mine.uid = client.appended_uid();
  mine.meta.file_id = version;
  mine.meta.md5 = md5;
  live.push_back(mine);
  std::sort(live.begin(), live.end(), TableBefore);
  settled_state = StateOf(0, live);
}

TableSync::TableSync(const AccountInfo& account, const ProgramHome& home, UserNotifier* notifier)
    : account_(account), home_(home), notifier_(notifier) {
  if (!account.disk_key.empty()) cipher_ = DiskCipher::FromText(account.disk_key);
}

// A table or change this installation will not read again: it stays in the mailbox, and the
// clean-up waits while it does. False when that could not be recorded.
bool TableSync::SetAside(MailboxIndex& store, const char* what, const std::string& uid,
                         const std::string& why) {
  VLOG(LOG_ERROR, "%s %s refused: %s", what, uid.c_str(), why.c_str());
  return store.SetIndexedKind(uid, kMessageTableSetAside);
}

// The whole message; false when it is not read now: the session failed (`aside` false, tried
// again later), or it is too large to read and set aside (`aside` true once recorded).
bool TableSync::FetchWhole(MailboxIndex& store, ImapClient& client, const char* what,
                           const std::string& uid, std::string& text, bool& aside) {
  aside = false;
  if (client.FetchMessage(uid, text, kMaxFolderTable)) return true;
  if (text.size() > kMaxFolderTable)
    aside = SetAside(store, what, uid, "larger than " + std::to_string(kMaxFolderTable) + " bytes");
  return false;
}

bool TableSync::TakeIn(CatalogStore& store, ImapClient& client, const IndexedMessage& table,
                       std::vector<TableLogEntry>& log) {
  const char* what = "folder table";
  std::string text;
  bool aside = false;
  if (!FetchWhole(store, client, what, table.uid, text, aside)) return aside;
  TreeSnapshot remote;
  FileInfo meta;
  if (!FolderTable::ParseFolderTable(text, remote, meta, cipher_.get()) ||
      !RemoteInput::IsSafeTree(remote))
    return SetAside(store, what, table.uid,
                    std::string(DiskCipher::kRefused) +
                        ", too large, too deep, or a name would leave its folder");
  std::string().swap(text);  // a big disk's table is not held through the merge
  return MergeIn(store, table, remote, nullptr, log);
}

std::vector<const IndexedMessage*> TableSync::PiecesOf(const std::vector<IndexedMessage>& live,
                                                       const IndexedMessage& table) {
  const int count = table.meta.total_part;
  if (count <= 1 || count > FolderTable::kMaxPieces) return {};
  std::vector<const IndexedMessage*> pieces(static_cast<size_t>(count), nullptr);
  for (const IndexedMessage& m : live) {
    if (m.kind != kMessageTable || m.meta.md5 != table.meta.md5 || m.meta.total_part != count ||
        m.meta.part < 1 || m.meta.part > count)
      continue;
    const IndexedMessage*& slot = pieces[static_cast<size_t>(m.meta.part - 1)];
    if (slot == nullptr || RemoteInput::UidLess(m.uid, slot->uid)) slot = &m;
  }
  return pieces;
}

// A change, a whole table, or a table all of whose pieces are at hand.
bool TableSync::IsWhole(const std::vector<IndexedMessage>& live, const IndexedMessage& table) {
  if (table.kind != kMessageTable || table.meta.total_part <= 1) return true;
  const std::vector<const IndexedMessage*> pieces = PiecesOf(live, table);
  return !pieces.empty() &&
         std::none_of(pieces.begin(), pieces.end(), [](auto* p) { return p == nullptr; });
}

// Pieces of a table this installation began to append and never finished (its session was
// lost on the way, or it was killed). Only the writer knows that: another installation's
// incomplete table may be one whose pieces it has not all seen yet.
bool TableSync::IsStray(const std::vector<IndexedMessage>& live,
                        const IndexedMessage& table) const {
  return !appending_.empty() && table.meta.md5 == appending_ && !IsWhole(live, table);
}

// A table cut over several messages is read when all of them are at hand, joined, and then
// taken in like a whole table; while one is missing it waits (its writer may be appending them).
bool TableSync::TakeInPieces(CatalogStore& store, ImapClient& client,
                             const std::vector<IndexedMessage>& live, const IndexedMessage& first,
                             std::vector<TableLogEntry>& log) {
  const char* what = "folder table piece";
  const std::vector<const IndexedMessage*> pieces = PiecesOf(live, first);
  if (pieces.empty()) {
    for (const IndexedMessage& m : live)
      if (m.kind == kMessageTable && m.meta.md5 == first.meta.md5 &&
          !SetAside(store, what, m.uid, "cut into too many pieces"))
        return false;
    return true;
  }
  if (std::any_of(pieces.begin(), pieces.end(), [](auto* p) { return p == nullptr; })) {
    VLOG(LOG_WARNING, "folder table %s waits: not all of its %d pieces are in the mailbox",
         first.uid.c_str(), first.meta.total_part);
    ++waiting;
    return true;
  }
  std::vector<std::string> wires;
  for (const IndexedMessage* piece : pieces) {
    std::string message, wire;
    bool aside = false;
    if (!FetchWhole(store, client, what, piece->uid, message, aside)) return aside;
    FileInfo meta;
    if (!FolderTable::ReadPiece(message, wire, meta, cipher_.get()) || meta.md5 != first.meta.md5 ||
        meta.part != piece->meta.part || meta.total_part != first.meta.total_part)
      return SetAside(store, what, piece->uid,
                      std::string(DiskCipher::kRefused) + ", or not a piece");
    wires.push_back(std::move(wire));
  }
  std::string text;
  TreeSnapshot remote;
  if (!FolderTable::JoinPieces(wires, first.meta.md5, text) ||
      !FolderTable::ParseSnapshot(text, remote) || !RemoteInput::IsSafeTree(remote)) {
    for (const IndexedMessage* piece : pieces)
      if (!SetAside(store, what, piece->uid, "its pieces do not make the table they name"))
        return false;
    return true;
  }
  wires.clear();
  text.clear();
  return MergeIn(store, first, remote, nullptr, log);
}

// A change is read onto the tree of what it follows, which this installation took in or wrote
// before (its log keeps the text); then it is merged as a table would be. One whose base is not
// at hand waits: it is never applied to another tree.
bool TableSync::TakeInChange(CatalogStore& store, ImapClient& client, const IndexedMessage& change,
                             std::vector<TableLogEntry>& log) {
  const char* what = "folder table change";
  std::string text;
  bool aside = false;
  if (!FetchWhole(store, client, what, change.uid, text, aside)) return aside;
  TreeDelta delta;
  FileInfo meta;
  if (!FolderTable::ParseChange(text, delta, meta, cipher_.get()))
    return SetAside(store, what, change.uid,
                    std::string(DiskCipher::kRefused) + ", or not a whole change");
  TreeSnapshot remote;
  Chain chain;
  if (!TreeOf(store, log, meta.follows, remote, chain)) {
    VLOG(LOG_WARNING, "folder table change %s waits: the table it follows is not at hand",
         change.uid.c_str());
    ++waiting;
    return true;
  }
  delta.ApplyTo(remote);
  if (!RemoteInput::IsSafeTree(remote))
    return SetAside(store, what, change.uid,
                    "too large, too deep, or a name would leave its folder");
  const std::string body = ChangeBody(meta, delta);
  return MergeIn(store, change, remote, &body, log);
}

std::string TableSync::ChangeBody(const FileInfo& chain, const TreeDelta& delta) {
  return FolderTable::ChainLine(chain) + TextCodec::FromWire(delta.Text());
}

// The tree a table or change of the log stands for: a table's text, or a change applied to the
// tree it follows, back to a table. False when a link is no longer at hand.
bool TableSync::TreeOf(MailboxIndex& store, const std::vector<TableLogEntry>& log,
                       const std::string& md5, TreeSnapshot& tree, Chain& chain) {
  std::vector<TreeDelta> deltas;  // newest first
  std::string at = md5;
  for (;;) {
    auto entry =
        std::find_if(log.rbegin(), log.rend(), [&](const TableLogEntry& e) { return e.md5 == at; });
    std::string body;
    if (entry == log.rend() || !store.GetTableLogBody(entry->seq, body) || body.empty())
      return false;
    if (body.compare(0, 10, "[follows]|") != 0) {
      tree = TreeSnapshot{};
      if (!FolderTable::ParseSnapshot(body, tree)) return false;
      chain.table_md5 = at;
      chain.table_bytes = body.size();
      break;
    }
    chain.bytes += body.size();
    FileInfo link;
    deltas.emplace_back();
    if (deltas.size() > kMaxChain || !FolderTable::ParseChangeText(body, link, deltas.back()))
      return false;
    at = link.follows;
  }
  chain.links = deltas.size();
  for (auto delta = deltas.rbegin(); delta != deltas.rend(); ++delta) delta->ApplyTo(tree);
  return true;
}

bool TableSync::MergeIn(CatalogStore& store, const IndexedMessage& table,
                        const TreeSnapshot& remote, const std::string* body,
                        std::vector<TableLogEntry>& log) {
  TableMerge merge;
  bool had_base = false;
  bool merged = store.MergeLocalTree(
      [&](const TreeSnapshot& local, const std::string& base_text, MergedTree& out) {
        // Read in the transaction that read the local tree: an upload that ends meanwhile is
        // either queued or stored in what the merge sees, never neither.
        if (!Prepare(store, merge)) return false;
        TreeSnapshot base;
        had_base = !base_text.empty() && FolderTable::ParseSnapshot(base_text, base);
        merge.Merge(had_base ? &base : nullptr, local, remote);
        out.base = BaseText(merge.result, merge.pending);
        out.tree = std::move(merge.result);
        out.renumbered = merge.renumbered;
        out.dropped.assign(merge.dropped_local.begin(), merge.dropped_local.end());
        return true;
      });
  if (!merged) return false;
  VLOG(LOG_DEBUG, "download folderinfo, uid:%s,file_id:%d,base:%d", table.uid.c_str(),
       table.meta.file_id, had_base ? 1 : 0);
  for (const auto& [old_id, new_id] : merge.renumbered)
    VLOG(LOG_WARNING, "file id %d was drawn twice; the local file is stored again as %d", old_id,
         new_id);
  for (const TableMerge::Event& event : merge.events) {
    FinishedTransfer notice{
        LocalName::PathToLocal(event.path), 0, merge.now, false, !event.lost, "", ""};
    notice.note = event.note;
    notice.detail = LocalName::ToLocal(event.detail);
    VLOG(event.lost ? LOG_WARNING : LOG_INFO, "merge %s: %s %s", notice.name.c_str(),
         MergeNoteName(event.note), notice.detail.c_str());
    notices.push_back(notice);
    // Kept for `status` too: a run that ended before anyone read its output still tells.
    if (event.lost && !(store.SetAccountText(AccountStore::kMergeLost, account_.id, notice.name) &&
                        store.SetAccountState(AccountStore::kMergeLostNote, account_.id,
                                              static_cast<long long>(event.note)) &&
                        store.SetAccountState(AccountStore::kMergeLostAt, account_.id, merge.now)))
      VLOG(LOG_WARNING, "the merge's loss is not recorded for the status");
  }
  TableLogEntry entry{0, table.uid, table.meta.file_id, table.meta.md5, ContentDigest(remote)};
  if (!store.AddTableLog(
          entry, body != nullptr ? *body : TextCodec::FromWire(FolderTable::BuildText(remote))))
    return false;
  log.push_back(entry);
  return true;
}

// What a merge needs to know of the catalog besides the trees; marking the local tree alone
// (`whole` false) needs only the files' bytes and the uploads under way. What only a few files
// need (the order of files that claim one name, whether a file not stored has parts left) is
// asked for when needed, inside the merge's transaction.
bool TableSync::Prepare(CatalogStore& store, TableMerge& merge, bool whole) {
  auto contents = std::make_shared<std::map<int, std::string>>();
  auto stored = std::make_shared<std::set<std::pair<int, std::string>>>();
  if (!store.GetFileContents(*contents) || !store.GetQueuedFiles(merge.pending) ||
      (whole && !store.GetStoredContents(*stored)))
    return false;
  merge.content_of = [contents](int id) {
    auto found = contents->find(id);
    return found == contents->end() ? std::string() : found->second;
  };
  merge.origin = store.GetOrigin();
  merge.now = ReadClock(clock);
  merge.forget_after = Trash::RetentionSeconds(store) + Trash::kForgetAfterSeconds;
  if (!whole) return merge.origin != 0;
  // A failed look gives what keeps the file: the catalog's own error is logged.
  merge.file_order = [&store](int id) {
    int64_t time = 0, order = 0;
    return store.GetFileOrder(id, time, order) ? std::make_pair(time, order)
                                               : std::make_pair(int64_t{0}, int64_t{0});
  };
  merge.stored = [stored](int id, const std::string& content) {
    if (!content.empty()) return stored->count({id, content}) != 0;
    auto any = stored->lower_bound({id, std::string()});
    return any != stored->end() && any->first == id;
  };
  merge.absent = [&store, this](int id, const std::string& content) {
    bool present = true;
    return unread_messages == 0 && store.IsPresent(id, content, present) && !present;
  };
  return merge.origin != 0;
}

// The marked tree this installation agrees with, without its own uploads still under way.
std::string TableSync::BaseText(const TreeSnapshot& tree, const std::set<int>& pending) {
  if (pending.empty()) return TextCodec::FromWire(FolderTable::BuildText(tree));
  TreeSnapshot agreed = tree;
  for (int id : pending) {
    agreed.files.erase(id);
    agreed.file_marks.erase(id);
  }
  return TextCodec::FromWire(FolderTable::BuildText(agreed));
}

bool TableSync::StoredSinceListing(CatalogStore& store, bool& any) const {
  std::set<std::pair<int, int>> now;
  if (!store.GetUnlinkedParts(now)) return false;
  any = std::any_of(now.begin(), now.end(),
                    [&](const auto& part) { return unlinked_at_listing.count(part) == 0; });
  return true;
}

bool TableSync::Publish(CatalogStore& store, ImapClient& client,
                        const std::vector<IndexedMessage>& live, std::vector<TableLogEntry>& log,
                        int count) {
  TableMerge merge;
  TreeSnapshot tree;
  bool unlinked = false;
  bool marked = store.MarkPublishableTree(
      [&](const TreeSnapshot& publishable, const std::string& base_text, std::string& new_base) {
        if (!Prepare(store, merge, false) || !StoredSinceListing(store, unlinked)) return false;
        TreeSnapshot base;
        const bool has_base = !base_text.empty() && FolderTable::ParseSnapshot(base_text, base);
        merge.Mark(has_base ? &base : nullptr, publishable);
        tree = std::move(merge.result);
        new_base = BaseText(tree, {});
        return true;
      });
  if (!marked) return false;
  // A file whose parts were counted as stored but whose messages no scan has linked yet (a
  // batch appended after this pass's listing) is not in this tree: one change stays counted,
  // so the engine is not idle and the next pass, after its scan, publishes the file. A part
  // the listing could not link keeps nothing waiting: no later pass would link it either.
  if (unlinked && count > 0) --count;
  const std::string content = ContentDigest(tree);
  // Installations of earlier versions read whole tables only: a change this installation can
  // carry is not left for longer than that (their clean-up would take its files for orphans).
  const int64_t now = ReadClock(clock);
  const bool overdue = std::any_of(live.begin(), live.end(), [&](const IndexedMessage& m) {
    return m.kind == kMessageChange && m.meta.time < now - kWholeTableSeconds &&
           std::any_of(log.begin(), log.end(),
                       [&](const TableLogEntry& e) { return e.md5 == m.meta.md5; });
  });
  const IndexedMessage* same = nullptr;
  for (const IndexedMessage& table : live) {
    bool holds = std::any_of(log.begin(), log.end(), [&](const TableLogEntry& e) {
      return e.md5 == table.meta.md5 && e.content == content;
    });
    // The last of the sorted ones: every side keeps the same. A table missing a piece is not
    // published: readers cannot join it.
    if (holds && IsWhole(live, table)) same = &table;
  }
  if (same != nullptr && !(overdue && same->kind == kMessageChange)) {
    if (!store.FinishPublish(same->meta.file_id, count)) return false;
    // A change is read through what it follows: only a table carries the others.
    if (same->kind == kMessageTable) RemoveCarried(store, client, live, log, same->meta.md5);
    RemovePublishedCopies(store, tree);
    return true;
  }
  // An empty disk needs no table until something is on it; nor does an installation that has
  // read no table yet and has nothing of its own (what is there waits or was set aside).
  if (log.empty() && tree.folders.size() <= 1 && tree.files.empty() && tree.folder_marks.empty() &&
      tree.file_marks.empty() && tree.uploads.empty())
    return store.SubUpFolderCount(count);
  long long top = 0;
  for (const TableLogEntry& entry : log) top = std::max<long long>(top, entry.version);
  for (const IndexedMessage& table : live) top = std::max<long long>(top, table.meta.file_id);
  // Above every version seen, but never past what the 32-bit member can carry.
  const int version = static_cast<int>(std::min<long long>(top + 1, INT_MAX));
  if (!may_publish) return false;
  tree.folders[kRootFolderId].time = log.empty() ? 0 : ParentTag(log.back().md5);
  // What changed since the newest table or change at hand, while the chain to read it stays
  // short next to the whole table (its chain's table stands for its size); else the whole
  // table, which carries every other.
  std::string base_md5;
  TreeSnapshot base;
  Chain chain;
  if (!overdue && NewestBase(store, live, log, base_md5, base, chain)) {
    const TreeDelta delta = TreeDelta::Between(base, tree);
    const std::string text = delta.Text();
    const size_t read_through = chain.bytes + text.size();
    if (chain.links < max_chain_ && read_through * chain_share_ < chain.table_bytes) {
      TreeDelta parsed;
      if (!Readable(store,
                    TreeDelta::Parse(TextCodec::FromWire(text), parsed) && parsed.Text() == text))
        return false;
      return PublishChange(store, client, live, log, delta, text, base_md5, version, content, count,
                           tree);
    }
  }
  const std::string wire = FolderTable::BuildText(tree);
  if (!ReadsBack(store, wire)) return false;
  std::vector<std::string> messages;
  FileInfo record;
  const long long limit = MessageLimit(client);
  if (FolderTable::PiecesFor(wire.size(), limit) > max_pieces_) {
    // Too large even cut into pieces: said like a table the server refused.
    Refused(store, static_cast<long long>(wire.size()) * 4 / 3,
            static_cast<long long>(client.append_limit()));
    return false;
  }
  if (!FolderTable::WriteTable(wire, version, account_.user, home_.TempDir(), limit, messages,
                               record, cipher_.get())) {
    VLOG(LOG_ERROR, "folder table not published: its messages could not be written in %s",
         home_.TempDir().c_str());
    return false;
  }
  if (!AppendPieces(store, client, messages, record.md5)) return false;
  VLOG(LOG_DEBUG, "folder table published: %d changes, version %d, %zu messages", count, version,
       messages.size());
  TableLogEntry entry{0, "", version, record.md5, content};
  // Unrecorded, our own table is taken in at the next pass like another's, then kept.
  if (!store.AddTableLog(entry, TextCodec::FromWire(wire))) return false;
  log.push_back(entry);
  if (!store.FinishPublish(version, count)) return false;
  const std::vector<std::string> removed = RemoveCarried(store, client, live, log, record.md5);
  // The pieces' UIDs are not all known: the next pass looks again.
  if (messages.size() == 1) ExpectNext(client, live, removed, version, record.md5);
  if (messages.size() > 1) settled_state.clear();
  RemovePublishedCopies(store, tree);
  return true;
}

bool TableSync::PublishChange(CatalogStore& store, ImapClient& client,
                              const std::vector<IndexedMessage>& live,
                              std::vector<TableLogEntry>& log, const TreeDelta& delta,
                              const std::string& text, const std::string& follows, int version,
                              const std::string& content, int count, const TreeSnapshot& tree) {
  const int64_t seq = store.GetAccountState(AccountStore::kChangeSeq, account_.id, 0) + 1;
  std::string message;
  FileInfo record;
  if (!FolderTable::WriteChange(text, version, follows, store.GetOrigin(), seq, account_.user,
                                home_.TempDir(), message, record, cipher_.get()) ||
      !store.SetAccountState(AccountStore::kChangeSeq, account_.id, seq))
    return false;
  if (!Append(store, client, message)) return false;
  VLOG(LOG_DEBUG, "folder table change published: %d changes, %zu items, version %d", count,
       delta.size(), version);
  TableLogEntry entry{0, "", version, record.md5, content};
  if (!store.AddTableLog(entry, ChangeBody(record, delta))) return false;
  log.push_back(entry);
  if (!store.FinishPublish(version, count)) return false;
  ExpectNext(client, live, {}, version, record.md5);
  RemovePublishedCopies(store, tree);
  return true;
}

// The newest table or change of the log still in the mailbox whose tree is at hand.
bool TableSync::NewestBase(MailboxIndex& store, const std::vector<IndexedMessage>& live,
                           const std::vector<TableLogEntry>& log, std::string& md5,
                           TreeSnapshot& tree, Chain& chain) {
  for (auto entry = log.rbegin(); entry != log.rend(); ++entry) {
    const bool in_mailbox = std::any_of(live.begin(), live.end(), [&](const IndexedMessage& m) {
      return m.meta.md5 == entry->md5;
    });
    if (!in_mailbox) continue;
    chain = Chain{};
    if (!TreeOf(store, log, entry->md5, tree, chain)) return false;
    md5 = entry->md5;
    // A chain whose table left the mailbox cannot be read by a new installation.
    return std::any_of(live.begin(), live.end(), [&](const IndexedMessage& m) {
      return m.kind == kMessageTable && m.meta.md5 == chain.table_md5 && IsWhole(live, m);
    });
  }
  return false;
}

long long TableSync::MessageLimit(const ImapClient& client) const {
  long long limit = kMaxTableMessage;
  if (client.append_limit() > 0)
    limit = std::min(limit, static_cast<long long>(client.append_limit()));
  if (refused_limit > 0) limit = std::min(limit, refused_limit);
  if (refused_limit <= 0 && refused_size > 0) limit = std::min(limit, refused_size / 2);
  return limit;
}

// Appends the messages of one table in order (each removed here). One refused on the way takes
// the ones before it out again; any left by a lost session are strays the next table removes.
bool TableSync::AppendPieces(CatalogStore& store, ImapClient& client,
                             const std::vector<std::string>& pieces, const std::string& md5) {
  // Recorded first: pieces left by a pass that never ends are known for this installation's.
  if (pieces.size() > 1 && !store.SetAccountText(AccountStore::kTableAppending, account_.id, md5)) {
    VLOG(LOG_ERROR, "folder table not published: the catalog cannot record its pieces");
    for (const std::string& piece : pieces) unlink(piece.c_str());
    return false;
  }
  std::vector<std::string> appended;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (Append(store, client, pieces[i])) {
      appended.push_back(client.appended_uid());
      continue;
    }
    for (size_t j = i + 1; j < pieces.size(); ++j) unlink(pieces[j].c_str());
    std::erase(appended, std::string());
    if (!appended.empty() && client.IsConnected() && !client.DeleteMessages(appended))
      VLOG(LOG_WARNING, "the pieces of a table not published whole stay in the mailbox");
    return false;
  }
  return true;
}

// Appends a table or change message written at `message` (removed here); false, the reason
// recorded, when the server did not take it.
bool TableSync::Append(CatalogStore& store, ImapClient& client, const std::string& message) {
  struct stat info {};
  const long long size = stat(message.c_str(), &info) == 0 ? info.st_size : 0;
  std::atomic<bool> go{true};
  const bool fits = Fits(store, client, size);
  bool appended = fits && client.AppendFile(EngineContext::MailboxOf(account_), message, go);
  unlink(message.c_str());
  if (!fits) return false;
  if (!appended) {
    VLOG(LOG_WARNING, "folder table not published (%lld bytes): %s", size,
         client.last_answer().c_str());
    // A full mailbox takes no table, whatever its size: it waits for room, on this session.
    if (client.RefusedForQuota()) {
      over_quota = true;
      return false;
    }
    if (client.RefusedForSize() || client.last_code() == "LIMIT") {
      Refused(store, size, static_cast<long long>(client.append_limit()));
      return false;
    }
    client.Close();
    return false;
  }
  if (refused_size > 0) Refused(store, 0, 0);
  changed_mailbox = appended_table = true;
  return true;
}

// A table that would not read back as the tree it was made of would never be found published:
// it is not sent (every pass would send another), and the user hears why.
bool TableSync::ReadsBack(AccountStore& store, const std::string& wire) {
  TreeSnapshot parsed;
  return Readable(store, FolderTable::ParseSnapshot(TextCodec::FromWire(wire), parsed) &&
                             RemoteInput::IsSafeTree(parsed) &&
                             FolderTable::BuildText(parsed) == wire);
}

bool TableSync::Readable(AccountStore& store, bool same) {
  if (!store.SetAccountState(AccountStore::kTableUnreadable, account_.id, same ? 0 : 1))
    VLOG(LOG_WARNING, "the unreadable folder table is not recorded for the status");
  if (!same)
    VLOG(LOG_ERROR,
         "folder table not published: it would not read back as the tree it was made of (a "
         "name or field no installation accepts)");
  return same;
}

bool TableSync::Fits(CatalogStore& store, const ImapClient& client, long long size) {
  const long long limit = static_cast<long long>(client.append_limit());
  if (limit > 0 && size > limit) {
    Refused(store, size, limit);
    return false;
  }
  // Refused before without a limit said: offered again only once smaller.
  if (refused_size > 0 && size >= refused_size && (limit == 0 || limit == refused_limit)) {
    Refused(store, refused_size, refused_limit);
    return false;
  }
  return true;
}

void TableSync::Refused(AccountStore& store, long long size, long long limit) {
  if (size > 0 && size != refused_size)
    VLOG(LOG_ERROR, "the server refuses a folder table of %lld bytes (its limit: %lld)", size,
         limit);
  refused_size = size;
  refused_limit = limit;
  if (!store.SetAccountState(AccountStore::kTableRefused, account_.id, size) ||
      !store.SetAccountState(AccountStore::kTableLimit, account_.id, limit))
    VLOG(LOG_WARNING, "the refusal is not recorded for the status");
}

// Tables whose content this installation has taken in are carried by the one just kept or
// written; a table it has not read stays for the next pass.
std::vector<std::string> TableSync::RemoveCarried(MailboxIndex& store, ImapClient& client,
                                                  const std::vector<IndexedMessage>& live,
                                                  const std::vector<TableLogEntry>& log,
                                                  const std::string& keep_md5) {
  std::vector<std::string> carried;
  for (const IndexedMessage& table : live) {
    if (table.meta.md5 == keep_md5) continue;
    bool known = std::any_of(log.begin(), log.end(),
                             [&](const TableLogEntry& e) { return e.md5 == table.meta.md5; });
    const bool stray =
        table.kind == kMessageTable && table.meta.total_part > 1 && IsStray(live, table);
    if (known || stray) carried.push_back(table.uid);
  }
  if (carried.empty()) return carried;
  VLOG(LOG_DEBUG, "delete old folderinfo, %zu tables", carried.size());
  changed_mailbox = true;
  // Gone from the server either way: an index that keeps them is put right by the next scan.
  if (!client.DeleteMessages(carried)) return {};
  if (!store.UnindexMessages(carried)) VLOG(LOG_WARNING, "the index still names the old tables");
  return carried;
}

// Once a table names a file whose parts are all stored, its staged copy (or the link to the
// user's file) has done its work.
void TableSync::RemovePublishedCopies(MergeStore& store, const TreeSnapshot& published) {
  std::set<int> named;
  for (const auto& entry : published.files) named.insert(entry.first);
  std::vector<std::string> copies;
  if (!store.TakeStagedCopies(named, copies)) return;
  const std::string staging = home_.StagingPath("") + "/";
  for (const std::string& copy : copies)
    if (copy.compare(0, staging.size(), staging) == 0 && IsStaged(copy)) unlink(copy.c_str());
}

bool TableSync::IsStaged(const std::string& path) {
  return IsFile(path) || StagedSource::IsReference(path);
}
