#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

class DiskCipher;
class CatalogStore;
class ImapClient;
struct EngineContext;
struct FileInfo;
struct IndexedMessage;

// Reconciliation of the catalog with the mailbox in the download step: the index of messages
// follows the mailbox, part rows learn their UIDs or relink to a live copy, folder tables are
// taken in and the local tree published (TableSync), and the mailbox is kept to its live parts
// (MailboxScrub).
//
// What changed is found at a cost that does not grow with the mailbox: the UIDs above the
// highest one listed, and the server's message count (with the UIDs QRESYNC reports gone).
// Only when the count says that more went than is known is every UID listed. A mailbox with a
// new UIDVALIDITY (restored or made anew on the server) has its UIDs learnt again from the
// messages; nothing is dropped on the way.
//
// Download worker thread only, on the worker's session; the idle flags are read by any thread.
class MailboxScan {
 public:
  MailboxScan(EngineContext& context, ImapClient& client) : context_(context), client_(client) {}

  // One pass; false when the mailbox could not be listed or a message not read.
  bool Run();
  // A pass is wanted now: none yet, the last failed, this engine or its user changed something,
  // the server reported a change, or the poll interval passed.
  bool Due() const;
  // The last pass went well, but this engine changed the mailbox since (a part stored, a table
  // published): the next pass may follow at once.
  bool Behind() const;
  // The server said (in IDLE) that messages came or went.
  void NoteRemoteChange() { remote_hint_ = true; }
  // The last pass was complete, began after the engine's last change to the mailbox, and
  // settled the folder tables.
  bool Settled() const;

  // Rounds of looking for new UIDs before the whole list is fetched instead.
  static constexpr int kNewUidRounds = 3;
  // Headers fetched a command: the command line stays near 1 KB (Exchange refuses long ones).
  static constexpr size_t kHeaderBatch = 100;
  // While parts are stored, folder tables are taken in and written at most this often: a table
  // a part would rewrite the whole tree thousands of times for a folder of small files.
  static constexpr int kBusyTableMs = 10000;
  // Tables published one after another with no change made here are a loop (a table that never
  // reads back as published): after this many, one at most every kRepublishMs.
  static constexpr int kPublishStreak = 8;
  static constexpr int kRepublishMs = 5000;
  // An unchanged mailbox is marked again after this long.
  static constexpr int64_t kRemarkMs = 10 * 60 * 1000;

  // What the index keeps of message `uid` with `header`: false (kind unusable) for a message
  // that is not ours or whose metadata cannot be trusted. On an encrypted disk (`cipher`) a
  // part's name must open with the disk's key: a part message made without it is not ours.
  static bool ReadHeader(const std::string& uid, const std::string& header, IndexedMessage& message,
                         const DiskCipher* cipher = nullptr);

 private:
  static bool OpenName(const DiskCipher& cipher, FileInfo& meta);
  // One look at the mailbox; Run records its outcome.
  bool Pass();
  bool CheckUidValidity(CatalogStore& store);
  // The UIDs in the mailbox now: from what changed when the counts agree, else listed whole.
  bool LiveUids(const std::map<std::string, int>& indexed, std::set<std::string>& live);
  bool LiveFromChanges(const std::map<std::string, int>& indexed, std::set<std::string>& live,
                       bool& listed);
  // Indexes one message the catalog does not know, or notes it unread (the server would not
  // give its header now); false ends the pass (connection lost).
  // `header`: the message's header when already fetched (with others), else it is fetched here.
  bool ScanMessage(CatalogStore& store, const std::string& uid, const std::string* header);
  // The server answered NO for the header of `uid`: it waits, unread, for another session.
  void Unread(const std::string& uid);
  // Who asked for an unread message and when: `session` is the client's login count.
  struct Unasked {
    unsigned session = 0;
    int64_t at = 0;
  };
  bool MayAskAgain(const Unasked& asked) const;
  // The table pass and the scrub, unless held back while parts are stored; true when the tree
  // may have changed since it was last read for the user.
  bool SettleMailbox();
  // `now`: milliseconds of the engine's steady clock.
  bool MayPublish(int64_t now) const;
  void Published(int64_t now);

  EngineContext& context_;
  ImapClient& client_;
  std::atomic<unsigned long> scanned_changes_{0};
  unsigned long scanned_local_ = 0;
  std::atomic<bool> scanned_once_{false};
  std::atomic<bool> tables_settled_{false};
  std::atomic<bool> failed_{false};
  bool remote_hint_ = false;
  // On the engine's steady clock; "long ago" until the first.
  static constexpr int64_t kLongAgo = -(int64_t{1} << 40);
  int64_t last_pass_ = kLongAgo;
  int64_t last_tables_ = kLongAgo;
  // What the last table pass that marked the tree settled on, and when.
  std::string settled_state_;
  int64_t settled_at_ = kLongAgo;
  int64_t last_publish_ = kLongAgo;
  int publish_streak_ = 0;
  unsigned long local_at_publish_ = 0;
  // The highest UID a listing of the mailbox gave (0: none yet, the first pass lists all).
  unsigned long long listed_through_ = 0;
  // Parts stored but not linked to a message when the last listing began, for the table pass:
  // those the listing did not link have no message (the ones with a source were queued again).
  std::set<std::pair<int, int>> unlinked_at_listing_;
  // How many messages the session said the mailbox held when the scan listed it: a later
  // answer that says otherwise (a message that came during the pass) is looked at at once, not
  // left for IDLE, which reports only what comes after it begins.
  std::atomic<long long> listed_exists_{-1};
  // When the parts the scrub looked at arrived on the server, by UID.
  std::map<std::string, int64_t> arrivals_;
  // Messages whose header the server would not give (it answered NO, the session going on),
  // with the session that asked and when: not indexed, asked for again by the next session or
  // after kUnreadRetryMs (a server may end a session that asks again at once), and while any is
  // unread no file is taken for gone for want of its parts.
  std::map<std::string, Unasked> unread_;
  static constexpr int64_t kUnreadRetryMs = 60 * 1000;
};
