#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ProgramHome.h"
#include "catalog/Records.h"
#include "mail/NetError.h"
#include "service/DiskItems.h"
#include "service/DiskRefusal.h"
#include "service/EnginePhase.h"

class CatalogBatch;
class DiskObserver;
class SyncEngine;
class TransferProgress;
class UserNotifier;

// The disk of one account as the front ends reach it: its tree, the user's changes, the
// trash, the state of its workers and their transfers. It owns the account's sync engine; the
// front ends hold it through Disk's handles and never the engine itself.
class DiskEngine {
 public:
  // `progress`: the record the front end shows, shared by the disks of one window; the engine
  // keeps one of its own when none is given.
  explicit DiskEngine(UserNotifier* notifier = nullptr,
                      const ProgramHome& home = ProgramHome::Current(),
                      TransferProgress* progress = nullptr);
  DiskEngine(const DiskEngine&) = delete;
  DiskEngine& operator=(const DiskEngine&) = delete;
  // Stops the workers and waits for them.
  ~DiskEngine();

  // Changes made until Commit take effect together, with one commit; the workers wait while
  // it is open. Without Commit none of them does.
  class Batch {
   public:
    explicit Batch(std::unique_ptr<CatalogBatch> batch);
    Batch(Batch&&) noexcept;
    ~Batch();
    [[nodiscard]] bool Commit();

   private:
    std::unique_ptr<CatalogBatch> batch_;
  };

  // Takes the account with its workers (false, claimed_elsewhere(), when another process
  // runs them), or without (Open: the caller looks at the mailbox through this disk).
  [[nodiscard]] bool Start(const AccountInfo& account);
  [[nodiscard]] bool Open(const AccountInfo& account);
  // A disk opened without workers claims them once the process that ran them let go.
  [[nodiscard]] bool TakeOver();
  bool has_workers() const;
  bool claimed_elsewhere() const;
  const std::string& last_error() const;
  // Claims the account's workers for looks at the mailbox made on the caller's thread; false
  // (claimed_elsewhere() when another process runs them) otherwise. ReleaseSteps lets go.
  [[nodiscard]] bool ClaimForSteps();
  void ReleaseSteps();
  bool Stop();
  void Join();
  bool running() const;
  // How many parts move at once: the setting unless set here before Open or Start (0).
  void SetTransfers(int transfers);
  int transfer_sessions() const;

  const AccountInfo& account() const;
  const ProgramHome& home() const;
  TransferProgress& progress();
  // Observers hear of the disk's events until they are removed; add them before Start to miss
  // nothing, remove them before they go.
  void AddObserver(DiskObserver* observer);
  void RemoveObserver(DiskObserver* observer);

  // The tree.
  bool RefreshTree();
  uint64_t tree_generation() const;
  void CopyTree(TreeFolders& tree) const;
  void ListFolder(const std::string& full_name, FolderItems& children) const;
  bool GetItem(const std::string& path, FileEntry& entry) const;
  int GetItemKind(const std::string& path) const;
  // The id of the file at `path` on the disk; 0 when there is none.
  int FileIdOf(const std::string& path);
  bool ItemExists(const std::string& path) const;
  bool FolderExists(const std::string& path) const;

  // The user's changes; each wakes the workers. Why the calling thread's last change was
  // refused: refusal().
  [[nodiscard]] bool AddFile(const std::string& path, const std::string& staged = std::string());
  [[nodiscard]] bool AddFolder(const std::string& path, int64_t time = 0);
  [[nodiscard]] bool DeleteFile(const std::string& path);
  [[nodiscard]] bool DeleteFolder(const std::string& path);
  [[nodiscard]] int Move(const std::string& source, const std::string& destination);
  [[nodiscard]] int DownloadFile(const std::string& path, const std::string& local_folder,
                                 bool replace = false);
  [[nodiscard]] bool CancelUpload(const std::string& path);
  [[nodiscard]] bool CancelDownload(int file_id, const std::string& local_path);
  static DiskRefusal refusal();
  Batch BeginBatch();
  // Where a file waits for its upload.
  std::string StagingPathOf(const std::string& disk_path) const;
  std::string NewStagingPath() const;

  // The trash.
  [[nodiscard]] bool ListTrash(std::vector<TrashEntry>& entries);
  [[nodiscard]] bool RestoreFromTrash(const std::string& path, std::string& restored_as,
                                      std::string& error);
  [[nodiscard]] bool EmptyTrash();

  // Looks at the mailbox once on the caller's thread (the account claimed for steps).
  bool LookAtMailbox();
  // Reads the mailbox and takes its folder tables in on the caller's thread, at most `steps`
  // passes, until `read` says it is enough or the mailbox cannot be reached.
  bool ReadMailbox(int steps, const std::function<bool()>& read);

  // What the workers meet.
  bool auth_failed() const;
  int failed_logins() const;
  NetError connection_error() const;
  EnginePhase phase() const;
  bool mailbox_full(long long& used_kib, long long& limit_kib) const;
  bool budget_spent(bool upload) const;
  bool table_refused(long long& size, long long& limit) const;
  bool IsIdle();
  bool MailboxSettled();
  bool IsPublished();
  bool IsFilePublished(const std::string& path);
  std::vector<bool> ArePublished(const std::vector<std::string>& paths);
  unsigned long publications() const;
  bool TransfersDone();

  // Where the process that runs the account's workers can be followed.
  std::string SocketPath() const;

  // The engine, for the service's own flows.
  SyncEngine& core() { return *engine_; }
  const SyncEngine& core() const { return *engine_; }

 private:
  std::unique_ptr<SyncEngine> engine_;
};
