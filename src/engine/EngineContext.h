#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ProgramHome.h"
#include "app/SteadyClock.h"
#include "catalog/Records.h"
#include "engine/Backoff.h"
#include "engine/FolderTree.h"
#include "engine/PhaseScope.h"
#include "engine/WallClock.h"
#include "mail/NetError.h"
#include "mail/ServerPause.h"
#include "mail/Transport.h"

class Catalog;
class DiskObserver;
class ImapClient;
class OAuthTokens;
class TransferProgress;
class UserNotifier;
struct FinishedTransfer;
class DailyBudget;
class DiskCipher;

// What the parts of one engine share: the account, the program home, the run flag, the folder
// tree and the count of this engine's own changes to the mailbox. Owned by SyncEngine; the
// workers and the disk operations hold a reference. The tree has its own lock; the rest is set
// before the workers start, or atomic.
struct EngineContext {
  UserNotifier* notifier = nullptr;
  ProgramHome home;
  // The home's catalog connection, held for the engine's life: every store of its threads
  // shares it.
  std::shared_ptr<Catalog> catalog;
  AccountInfo account;
  // The record of running and finished transfers its front end shows (set by SyncEngine).
  TransferProgress* progress = nullptr;
  std::atomic<bool> running{false};
  FolderTree tree;
  std::atomic<unsigned long> mailbox_changes{0};
  // The user's changes (files added, moved, deleted, downloads asked for): each ends a wait.
  std::atomic<unsigned long> local_changes{0};
  // The server refused the password: no worker logs in again until it is changed.
  std::atomic<bool> auth_failed{false};
  // Why the last connection or login failed (kNone after a success); set by SetConnection.
  std::atomic<NetError> last_error{NetError::kNone};
  std::atomic<EnginePhase> phase{EnginePhase::kNone};
  // Tries to reach the mailbox that failed since the last one that succeeded.
  std::atomic<int> failed_logins{0};
  // The server refused the folder table: its size, and the server's limit (0 when unknown).
  // Nothing is published until a table is smaller; 0 once one is.
  std::atomic<long long> table_refused{0};
  std::atomic<long long> table_limit{0};
  // The server refused a message for the account's storage: the folder table waits until
  // something left the mailbox or kFullRetryMs passed, and a run that waits for its end stops.
  // The quota's use and limit in KiB as the server said then (0 when it did not say).
  std::atomic<bool> mailbox_full{false};
  std::atomic<long long> quota_used_kib{0};
  std::atomic<long long> quota_limit_kib{0};
  std::atomic<long long> full_since_ms{0};
  static constexpr long long kFullRetryMs = 10 * 60 * 1000;
  // Parts are being stored: the table pass holds back its folder tables meanwhile.
  std::atomic<bool> uploading{false};
  // Passes that ended with the local tree in a folder table of the mailbox.
  std::atomic<unsigned long> publications{0};
  // The account was once reached over TLS (or asks for it): never log in without it.
  bool require_tls = false;
  // Sessions the server refused for their number: the transfer pool holds one fewer for each.
  std::atomic<unsigned> sessions_refused{0};
  // What the account may still move today (set by SyncEngine::Open).
  std::shared_ptr<DailyBudget> budget;
  // The access tokens of an account with an OAuth2 sign-in of its own (made at the first login).
  std::shared_ptr<OAuthTokens> oauth_tokens;
  // Where the engine's sessions get their pipes (the network when unset).
  TransportFactory transport_factory;
  // How often the mailbox is looked at while nothing says it changed (no IDLE).
  int poll_interval_ms = 30000;
  // What the engine dates things by (the system's clock when unset).
  WallClock clock;
  int64_t Now() const { return ReadClock(clock); }
  // What waits, backoffs and pauses are timed by (the system's steady clock when unset), in
  // milliseconds.
  SteadyClock steady;
  int64_t SteadyNow() const { return ReadSteady(steady); }

  // An encrypted disk's cipher (set by SyncEngine::Open from the account's key); null for a
  // plain disk.
  std::shared_ptr<const DiskCipher> cipher;

  // The digest a file is known by on the disk: its MD5, or on an encrypted disk the blinded form.
  std::string StoredDigest(const std::string& md5) const;

  static constexpr const char* kMailbox = "velquor";
  // The mailbox of the account's disk: a plain disk's, or an encrypted disk's own.
  static const char* MailboxOf(const AccountInfo& account);
  const char* mailbox() const { return MailboxOf(account); }

  // Connects, logs in and selects the mailbox (creating it once) when `client` is not
  // connected, unless a failed login asks to wait or the server refused the password. The
  // workers share the wait, so a failing server sees one login at a time, ever more rarely.
  [[nodiscard]] bool EnsureMailbox(ImapClient& client);
  // Today's budget of the direction is spent: its transfers wait for the next day.
  bool BudgetSpent(bool upload) const;
  // Takes the budget a part of `part_bytes` needs before it moves; false: it waits.
  bool TakeBudget(bool upload, long long part_bytes) const;
  // Selects the storage mailbox, making it first when there is none.
  static bool SelectMailbox(ImapClient& client, const char* mailbox);
  // The account signs in with an access token rather than a password.
  bool UsesToken() const;
  // The server asked for a pause: nothing is sent until it ends (its named time, else a backoff
  // that doubles while the server keeps asking), and the connection state says so. A refusal
  // for the number of sessions counts in sessions_refused instead.
  void Pause(const ServerPause& pause);
  // True while a pause lasts; the first call after it clears kThrottled.
  bool Paused();
  // EnsureMailbox for a session that carries parts: its mailbox must also be the one whose UIDs
  // the catalog holds (a session opened before the mailbox was made anew is logged out and
  // opened again); false while they differ.
  [[nodiscard]] bool EnsureTransferSession(ImapClient& client);
  // The largest message the server takes is `limit` bytes (an announced APPENDLIMIT, or a
  // refusal's lesson with `taught`): files added from now on are cut into parts that fit. An
  // announced limit replaces what was recorded; a taught one only lowers it.
  void NoteAppendLimit(long long limit, bool taught = false);
  // The UIDVALIDITY of the mailbox the catalog's UIDs belong to (0: not known yet), set by the
  // scan.
  std::atomic<unsigned long long> mailbox_validity{0};

  // A refusal for the quota on `client` of a part or of a folder table (`table`): the quota is
  // read on the same session, and the mailbox counts as full unless a part only found too little
  // room for itself. A part the server took makes room; a folder table it took or a clean-up
  // of the scrub (RecheckMailboxRoom) make room only when the quota read on `client` then
  // leaves more than little: a table of a few kilobytes fits where no part would.
  void NoteMailboxFull(ImapClient& client, bool table);
  void NoteMailboxRoom();
  void RecheckMailboxRoom(ImapClient& client);
  // Too little is left of a quota of `limit_kib` to store more than the smallest messages.
  static bool LittleRoom(long long used_kib, long long limit_kib);
  // The folder table may be offered: the mailbox is not full, or long enough ago.
  bool MayOfferTable() const;

  void MarkLocalChange() { ++local_changes; }
  // The upload queue ran dry: the folder table held back while parts moved is due now.
  void MarkUploadsDrained() {
    ++local_changes;
    if (woken) woken();
  }
  bool RefreshTree();

  // The engine's observers (DiskObserver) and what they are told.
  void AddObserver(DiskObserver* observer);
  void RemoveObserver(DiskObserver* observer);
  // A part the server acknowledged, and a file whose transfer ended: recorded in `progress`
  // and told.
  void PartMoved(const FinishedTransfer& part);
  void FileEnded(const FinishedTransfer& file);
  void FileQueued(const std::string& disk_path, bool upload);
  void TreeChanged();
  void Idle();
  // Why the mailbox could not be reached (kNone: it could); a change is told.
  void SetConnection(NetError error);
  // Where a file waited for upload by its disk path (catalogs of older versions).
  std::string StagingPathOf(const std::string& disk_path) const;
  // A fresh name for the copy (or link) a file waits in for upload: the catalog keeps it with
  // the file, so moves and renames of the file, here or elsewhere, never touch it.
  std::string NewStagingPath() const;
  void MarkMailboxChanged() {
    ++mailbox_changes;
    if (woken) woken();
  }
  // Ends the other worker's pause (set by the engine before the workers start): what one
  // worker stored, the other looks at at once.
  std::function<void()> woken;

 private:
  template <class Call>
  void Tell(const Call& call);

  std::mutex login_lock_;
  Backoff login_backoff_;
  std::mutex pause_lock_;
  Backoff pause_backoff_;
  std::atomic<long long> paused_until_ms_{0};  // steady clock; 0: no pause
  long long pause_ended_ms_ = -kQuietMs;       // when the last pause ended (pause_lock_)
  static constexpr long long kQuietMs = 10 * 60 * 1000;
  std::mutex observers_lock_;
  std::vector<DiskObserver*> observers_;
};
