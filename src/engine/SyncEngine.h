#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/ProgramHome.h"
#include "catalog/CatalogBatch.h"
#include "catalog/Records.h"
#include "engine/ConnectionPool.h"
#include "engine/DiskOperations.h"
#include "engine/DownloadWorker.h"
#include "engine/EngineContext.h"
#include "engine/EngineSocket.h"
#include "engine/FolderTree.h"
#include "engine/PartFetch.h"
#include "engine/Trash.h"
#include "engine/UploadWorker.h"
#include "engine/WorkerLock.h"
#include "service/DiskObserver.h"

class UserNotifier;

// Keeps the disk of one mail account in step with its storage mailbox "velquor". It owns the
// parts and their threads: the upload worker (UploadWorker), the download worker with the scan,
// the folder-table pass and the scrub (DownloadWorker), and the user's operations
// (DiskOperations), which change the catalog at once and leave the mailbox work to the workers.
// Start, Stop and Join belong to the thread that owns the engine.
class SyncEngine {
 public:
  // `progress`: the record its front end shows, shared by the engines of one window; the
  // engine keeps one of its own when none is given.
  explicit SyncEngine(UserNotifier* notifier = nullptr,
                      const ProgramHome& home = ProgramHome::Current(),
                      TransferProgress* progress = nullptr);
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;
  // Stops the workers and waits for them.
  ~SyncEngine();

  // Takes the account, claims its workers for this process, starts both workers and builds
  // the tree, and lets other processes follow them (EngineSocket). False with last_error()
  // when another process already runs them (then claimed_elsewhere()).
  [[nodiscard]] bool Start(const AccountInfo& account);
  const std::string& last_error() const { return last_error_; }
  bool claimed_elsewhere() const { return claimed_elsewhere_; }
  // The file whose lock claims the workers of an account in a program home.
  static std::string WorkerLockPath(const ProgramHome& home, int account_id);
  // Where the process that runs an account's workers can be followed (RemoteEngine).
  static std::string SocketPath(const ProgramHome& home, int account_id);
  // Takes the account and builds the tree without workers; the caller runs the steps.
  [[nodiscard]] bool Open(const AccountInfo& account);
  // An engine opened without workers (another process ran them) claims and starts them once
  // that process let go; false while it holds them, or when this engine has its workers or
  // was stopped.
  [[nodiscard]] bool TakeOver();
  // The workers run in this engine.
  bool has_workers() const { return workers_.load(); }
  // Claims the account's workers for steps the caller runs itself on an opened engine, so no
  // other process runs them meanwhile; false (claimed_elsewhere() when another process runs
  // them) otherwise. ReleaseSteps lets go.
  [[nodiscard]] bool ClaimForSteps() { return !workers_ && ClaimWorkers(context_.account, false); }
  void ReleaseSteps() {
    if (!workers_) worker_lock_.Release();
  }
  // Asks both workers to end and returns at once.
  bool Stop();
  // Waits for the workers to end (after Stop).
  void Join();
  bool running() const { return context_.running.load(); }
  TransferProgress& progress() { return *context_.progress; }
  // Observers hear of the engine's events (DiskObserver) until they are removed; add them
  // before Start to miss nothing, remove them before they go.
  void AddObserver(DiskObserver* observer) { context_.AddObserver(observer); }
  void RemoveObserver(DiskObserver* observer) { context_.RemoveObserver(observer); }
  const AccountInfo& account() const { return context_.account; }
  // The digest a file of `md5` is known by on this disk (blinded on an encrypted disk).
  std::string StoredDigest(const std::string& md5) const { return context_.StoredDigest(md5); }
  const ProgramHome& home() const { return context_.home; }

  // One look at the mailbox on the caller's thread.
  bool RemoteScan() { return download_.scan().Run(); }
  // The download worker's passes (the mailbox looked at, its folder tables taken in, downloads)
  // on the caller's thread, at most `steps` of them, until `read` says it is enough or the
  // mailbox cannot be reached; returns what `read` last said. Run it while claimed for steps.
  bool ReadMailbox(int steps, const std::function<bool()>& read);

  bool RefreshTree() { return context_.RefreshTree(); }
  // Changes whenever the tree changed (a local operation, a folder table taken in).
  uint64_t tree_generation() const { return context_.tree.generation(); }
  // Logs a session of its own in to the account and selects the storage mailbox, as the
  // workers do (after Open or Start); false with client.error() otherwise, also when no login
  // was tried (a refused password waits for a new one, a failed login for its next try).
  [[nodiscard]] bool OpenSession(ImapClient& client);
  // The part rows of the file at `path`, part 1 first; false when the catalog has none.
  [[nodiscard]] bool GetFileParts(const std::string& path, std::vector<FileInfo>& parts);
  // The digest of one part's bytes when this installation knows it (its own uploads), else
  // empty.
  std::string PartDigest(int file_id, int part);
  // One stored part into `fd` from offset 0 over `client` (logged in first, as the workers
  // log theirs in), checked as a download checks it: the message must be this part, and an
  // encrypted disk's part must open. `named`: the digest the message names for the bytes.
  PartFetch::Outcome FetchPartAlone(ImapClient& client, const FileInfo& part, int fd,
                                    std::string& reason, std::string& named);
  bool encrypted() const { return context_.cipher != nullptr; }
  void CopyTree(FolderTree::Map& tree) const { disk_.CopyTree(tree); }
  void ListFolder(const std::string& full_name, FolderTree::Children& children) const {
    disk_.ListFolder(full_name, children);
  }
  bool GetItem(const std::string& path, FileEntry& entry) const {
    return disk_.GetItem(path, entry);
  }
  int GetItemKind(const std::string& path) const { return disk_.GetItemKind(path); }
  bool ItemExists(const std::string& path) const { return disk_.ItemExists(path); }
  bool FolderExists(const std::string& path) const { return disk_.FolderExists(path); }

  // The user's operations (DiskOperations); each wakes the workers.
  // `staged`: where the file waits for upload (NewStagingPath); empty: named by its path.
  [[nodiscard]] bool AddFile(const std::string& path, const std::string& staged = std::string()) {
    return Touched(disk_.AddFile(path, staged));
  }
  // `time`: the folder's modification time (0: now).
  [[nodiscard]] bool AddFolder(const std::string& path, int64_t time = 0) {
    return Touched(disk_.AddFolder(path, time));
  }
  [[nodiscard]] bool DeleteFile(const std::string& path) { return Touched(disk_.DeleteFile(path)); }
  [[nodiscard]] bool DeleteFolder(const std::string& path) {
    return Touched(disk_.DeleteFolder(path));
  }
  [[nodiscard]] int Move(const std::string& source, const std::string& destination) {
    return Touched(disk_.Move(source, destination));
  }
  // Why the calling thread's last change of the disk was refused, for the front end to word.
  static DiskRefusal refusal() { return DiskOperations::LastRefusal(); }
  [[nodiscard]] int DownloadFile(const std::string& path, const std::string& local_folder,
                                 bool replace = false) {
    return Touched(disk_.DownloadFile(path, local_folder, replace));
  }
  // The operations made until the batch commits take effect together, with one commit (the
  // files of a whole folder queued for download); the workers wait while it is open.
  std::unique_ptr<CatalogBatch> BeginBatch();
  [[nodiscard]] bool CancelUpload(const std::string& path) {
    return Touched(disk_.CancelUpload(path));
  }
  [[nodiscard]] bool CancelDownload(int file_id, const std::string& local_path) {
    return Touched(disk_.CancelDownload(file_id, local_path));
  }

  // The disk's trash (Trash): what it holds, a file put back, everything let go.
  [[nodiscard]] bool ListTrash(std::vector<Trash::Entry>& entries) { return trash_.List(entries); }
  [[nodiscard]] bool RestoreFromTrash(const std::string& path, std::string& restored_as,
                                      std::string& error) {
    return Touched(trash_.Restore(path, restored_as, error));
  }
  [[nodiscard]] bool EmptyTrash() { return Touched(trash_.Empty()); }
  // The server refused the account's password: the workers wait for a new one.
  bool auth_failed() const { return context_.auth_failed.load(); }
  // The server refused a message for the quota; its use and limit in KiB (0: not said).
  bool mailbox_full(long long& used_kib, long long& limit_kib) const {
    used_kib = context_.quota_used_kib.load();
    limit_kib = context_.quota_limit_kib.load();
    return context_.mailbox_full.load();
  }
  // Why the workers could not reach the mailbox last time (kNone when they could).
  NetError connection_error() const { return context_.last_error.load(); }
  int failed_logins() const { return context_.failed_logins.load(); }
  EnginePhase phase() const { return context_.phase.load(); }
  // Today's transfer budget of the direction is spent: its parts wait for the next day.
  bool budget_spent(bool upload) const { return context_.BudgetSpent(upload); }
  // The folder table this engine last tried to publish was refused for its size (`size` bytes,
  // the server taking at most `limit`, 0 when it did not say): the disk's changes stay here.
  bool table_refused(long long& size, long long& limit) const {
    size = context_.table_refused.load();
    limit = context_.table_limit.load();
    return size > 0;
  }

  std::string StagingPathOf(const std::string& disk_path) const {
    return context_.StagingPathOf(disk_path);
  }
  std::string NewStagingPath() const { return context_.NewStagingPath(); }
  // Nothing left to do: no queued upload or download, no folder table to take in or publish,
  // and a full scan of the mailbox that began after the last change this engine made there.
  bool IsIdle();
  // The last look at the mailbox was whole, began after this engine's last change there, and
  // took in the folder tables.
  bool MailboxSettled() { return download_.scan().Settled(); }
  // Every change made here so far (files stored, added, moved, deleted) is in a folder table in
  // the mailbox.
  bool IsPublished();
  // The file at `path` is stored whole and named by a published folder table.
  bool IsFilePublished(const std::string& path);
  // The same of each of `paths`, read together (a run's thousands of files cost one look).
  std::vector<bool> ArePublished(const std::vector<std::string>& paths);
  // How many folder tables this engine has published or found to hold its tree.
  unsigned long publications() const { return context_.publications.load(); }
  // No part is queued or moving either way.
  bool TransfersDone();

  // For diagnostics and measurements only.
  const ImapClient& download_client() const { return download_.client(); }
  // Logins of the sessions that carry parts.
  unsigned transfer_logins() const { return pool_.logins(); }
  // Steps each worker made so far (upload, download).
  unsigned long worker_steps(bool upload) const { return steps_[upload ? 0 : 1].load(); }
  // How many parts move at once (the sessions that carry them): the setting "transfers"
  // (1 to 16, 4 when unset) unless set here before Open or Start (0: the setting).
  int transfers = 0;
  int transfer_sessions() const { return pool_.size(); }
  static constexpr const char* kTransfersSetting = "transfers";

  // Pause between two steps of a worker.
  int step_pause_ms = 1000;
  // How often the mailbox is looked at when the server offers no IDLE (set before Start).
  int& poll_interval_ms() { return context_.poll_interval_ms; }

  static constexpr const char* kMailbox = EngineContext::kMailbox;

 private:
  // Runs single steps of the workers and connects them over test pipes.
  friend class EngineDriver;

  // `log`: a claim that finds the workers busy is logged (not while a follower tries again).
  bool ClaimWorkers(const AccountInfo& account, bool log = true);
  bool StartWorkers();
  void UploadLoop();
  void DownloadLoop();
  // After a worker's step: tells the observers when the engine turned idle.
  void NoteIdle();
  // Waits for the step pause, a stop or a local change.
  void Pause();
  template <class Result>
  Result Touched(Result result) {
    {
      std::lock_guard<std::mutex> guard(pause_lock_);
      context_.MarkLocalChange();
    }
    WakeWorkers();
    return result;
  }
  // Ends the workers' pauses and the download session's IDLE at once, so that they look at
  // what changed (or at the stop) now rather than at their next slice.
  void WakeWorkers();

  std::unique_ptr<TransferProgress> own_progress_;
  EngineContext context_;
  std::atomic<bool> was_idle_{false};
  std::atomic<unsigned long> steps_[2] = {0, 0};  // upload, download
  ConnectionPool pool_{context_};
  UploadWorker upload_{context_, pool_};
  DownloadWorker download_{context_, pool_};
  DiskOperations disk_{context_};
  Trash trash_{context_};
  std::thread upload_thread_;
  std::thread download_thread_;
  std::mutex pause_lock_;
  std::condition_variable pause_;
  std::string last_error_;
  bool claimed_elsewhere_ = false;
  std::atomic<bool> workers_{false};
  WorkerLock worker_lock_;
  EngineSocket socket_;
};
