#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/ProgramHome.h"
#include "catalog/Records.h"
#include "engine/WallClock.h"
#include "message/FolderTable.h"
#include "service/TransferProgress.h"

class DiskCipher;
class AccountStore;
class CatalogStore;
class MailboxIndex;
class MergeStore;
class TableMerge;
struct TreeDelta;
class ImapClient;
class UserNotifier;

// The folder tables of one account. Every table in the mailbox that this installation has not
// taken in yet is merged into the local tree (TableMerge) against the marked tree this
// installation last agreed with (its base, kept in the catalog); then, when the tree that may be
// published differs from every table in the mailbox, it is appended with a version above every
// version seen, and the tables it carries are removed. Tables are told apart by the digest of their
// text, never by version alone.
//
// Download worker only, after a complete scan of the mailbox.
class TableSync {
 public:
  TableSync(const AccountInfo& account, const ProgramHome& home, UserNotifier* notifier);

  // One pass; true when every table was taken in and the local tree is published.
  bool Run(ImapClient& client, const std::atomic<bool>& running);
  // What "now" is for the merge's marks.
  WallClock clock;
  // Set when the pass appended or removed a message.
  bool changed_mailbox = false;
  // Cleared by the caller to hold back a new table this pass (tables published too often).
  bool may_publish = true;
  // What the mailbox's tables and the local changes were when a pass last settled (from
  // `settled_state`), and whether a pass that finds them the same may end at once.
  std::string last_settled;
  bool may_skip = false;
  // Set by the pass: what they are now, and whether it ended without marking the tree.
  std::string settled_state;
  bool skipped = false;
  // Parts (file id, part) that were stored but not linked to their messages when the pass's
  // listing began. Others found so when the tree is read were stored after the listing: their
  // files wait for the next pass's table, and their change stays counted for it.
  std::set<std::pair<int, int>> unlinked_at_listing;
  // Messages of the mailbox the scan could not read: any of them may hold a file's parts, so
  // while there are some no file is taken for gone for want of them.
  size_t unread_messages = 0;
  // Called once the pass has taken in tables or changes, before it publishes.
  std::function<void()> taken_in_hook;
  // Set when the pass appended a table.
  bool appended_table = false;
  // Set when every table of the mailbox was taken in, published or not.
  bool taken_in = false;
  // Set when the server refused the table for the account's quota.
  bool over_quota = false;
  // What the merges of the pass did that the user should hear of (a file kept under another
  // name, a change that lost to another installation's), as finished entries without a path.
  std::vector<FinishedTransfer> notices;
  // The size of the last table the server refused for its size (0: none), and its limit (0: not
  // said). A table is not offered again until it is smaller or the server says it takes more;
  // a pass that publishes clears both. Kept in the catalog too, for `status`.
  long long refused_size = 0;
  long long refused_limit = 0;

  // The largest folder-table message taken in (its text may be 64 MiB; base64 adds a third).
  static constexpr size_t kMaxFolderTable = 90u << 20;
  // Set when a change could not be read because what it follows is not at hand: it is never
  // applied to another tree, and the clean-up waits while it may name what this installation
  // cannot see named. Published over all the same: its writer still holds what it changed.
  size_t waiting = 0;

  // A change follows the newest table or change at hand while the chain a reader fetches for it
  // stays below a kChainShare-th of the whole table and kMaxChain links; else a whole table is
  // written, which carries (and removes) the tables and changes before it.
  static constexpr size_t kMaxChain = 200;
  // A change is carried by a whole table within this many seconds (well inside the orphans'
  // horizon of the clean-up).
  static constexpr int64_t kWholeTableSeconds = 7 * 24 * 3600;
  static constexpr size_t kChainShare = 4;
  // A whole table whose message would pass this many bytes (or the server's limit, or half of
  // what it refused without saying its limit) is cut into pieces below it; 35 MB is the largest
  // message some providers take.
  static constexpr long long kMaxTableMessage = 30000000;
  // The most pieces a table is cut into (at most FolderTable::kMaxPieces); 1 never cuts one.
  static constexpr const char* kMaxPiecesSetting = "table_pieces";
  // Settings that change both: change_chain 0 writes whole tables only, change_share 0 lets a
  // chain grow to its links whatever its bytes.
  static constexpr const char* kChainShareSetting = "change_share";
  static constexpr const char* kMaxChainSetting = "change_chain";

 private:
  // What reading a tree through its chain costs (the changes' bytes and links), and its table.
  struct Chain {
    size_t bytes = 0;
    size_t links = 0;
    std::string table_md5;
    size_t table_bytes = 0;
  };
  bool TakeIn(CatalogStore& store, ImapClient& client, const IndexedMessage& table,
              std::vector<TableLogEntry>& log);
  static bool SetAside(MailboxIndex& store, const char* what, const std::string& uid,
                       const std::string& why);
  static bool FetchWhole(MailboxIndex& store, ImapClient& client, const char* what,
                         const std::string& uid, std::string& text, bool& aside);
  bool TakeInPieces(CatalogStore& store, ImapClient& client,
                    const std::vector<IndexedMessage>& live, const IndexedMessage& first,
                    std::vector<TableLogEntry>& log);
  // The pieces of `table`'s split table among `live` by part (null: missing); empty when the
  // table is whole.
  static std::vector<const IndexedMessage*> PiecesOf(const std::vector<IndexedMessage>& live,
                                                     const IndexedMessage& table);
  static bool IsWhole(const std::vector<IndexedMessage>& live, const IndexedMessage& table);
  bool IsStray(const std::vector<IndexedMessage>& live, const IndexedMessage& table) const;
  // Whether a part is stored but unlinked now that was not when the listing began.
  bool StoredSinceListing(CatalogStore& store, bool& any) const;
  long long MessageLimit(const ImapClient& client) const;
  // `md5`: the table's digest, recorded before its pieces go.
  bool AppendPieces(CatalogStore& store, ImapClient& client, const std::vector<std::string>& pieces,
                    const std::string& md5);
  bool TakeInChange(CatalogStore& store, ImapClient& client, const IndexedMessage& change,
                    std::vector<TableLogEntry>& log);
  // `body`: what the log keeps of it; null: the table's own text (made after the merge, so that
  // a big disk's text and trees are not all held at once).
  bool MergeIn(CatalogStore& store, const IndexedMessage& table, const TreeSnapshot& remote,
               const std::string* body, std::vector<TableLogEntry>& log);
  static bool TreeOf(MailboxIndex& store, const std::vector<TableLogEntry>& log,
                     const std::string& md5, TreeSnapshot& tree, Chain& chain);
  static bool NewestBase(MailboxIndex& store, const std::vector<IndexedMessage>& live,
                         const std::vector<TableLogEntry>& log, std::string& md5,
                         TreeSnapshot& tree, Chain& chain);
  static std::string ChangeBody(const FileInfo& chain, const TreeDelta& delta);
  bool PublishChange(CatalogStore& store, ImapClient& client,
                     const std::vector<IndexedMessage>& live, std::vector<TableLogEntry>& log,
                     const TreeDelta& delta, const std::string& text, const std::string& follows,
                     int version, const std::string& content, int count, const TreeSnapshot& tree);
  bool Append(CatalogStore& store, ImapClient& client, const std::string& message);
  bool Prepare(CatalogStore& store, TableMerge& merge, bool whole = true);
  static std::string BaseText(const TreeSnapshot& tree, const std::set<int>& pending);
  bool Publish(CatalogStore& store, ImapClient& client, const std::vector<IndexedMessage>& live,
               std::vector<TableLogEntry>& log, int count);
  // The UIDs it removed.
  std::vector<std::string> RemoveCarried(MailboxIndex& store, ImapClient& client,
                                         const std::vector<IndexedMessage>& live,
                                         const std::vector<TableLogEntry>& log,
                                         const std::string& keep_md5);
  static std::string StateOf(int count, const std::vector<IndexedMessage>& messages);
  // The tables (and their pieces) and changes the index holds, unsorted.
  static bool ReadTables(MailboxIndex& store, std::vector<IndexedMessage>& messages);
  void ExpectNext(const ImapClient& client, std::vector<IndexedMessage> live,
                  const std::vector<std::string>& removed, int version, const std::string& md5);
  static bool IsStaged(const std::string& path);
  // False, the refusal recorded, when a table of `size` bytes is known not to fit.
  bool Fits(CatalogStore& store, const ImapClient& client, long long size);
  bool ReadsBack(AccountStore& store, const std::string& wire);
  // `same`: whether what is about to be sent reads back as what it was made of; recorded for
  // the status and said when not.
  bool Readable(AccountStore& store, bool same);
  void Refused(AccountStore& store, long long size, long long limit);
  void RemovePublishedCopies(MergeStore& store, const TreeSnapshot& published);

  AccountInfo account_;
  ProgramHome home_;
  size_t chain_share_ = kChainShare;
  size_t max_chain_ = kMaxChain;
  size_t max_pieces_ = FolderTable::kMaxPieces;
  // The digest of the last table this installation cut into pieces and began to append.
  std::string appending_;
  UserNotifier* notifier_;
  std::shared_ptr<const DiskCipher> cipher_;  // null for a plain disk
};
