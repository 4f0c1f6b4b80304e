#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ProgramHome.h"
#include "catalog/Records.h"
#include "engine/FolderTree.h"
#include "engine/WorkerLock.h"
#include "mail/ImapClient.h"
#include "message/Md5Digest.h"

class CatalogStore;
class UserNotifier;

// Keeps the disk of one mail account in step with its storage mailbox "velquor": an upload
// worker appends queued parts, removes deleted files and uploads the folder table; a download
// worker reconciles the catalog with the mailbox and fetches queued downloads. The user's
// operations change the catalog at once and leave the mailbox work to the workers.
class SyncEngine {
 public:
  explicit SyncEngine(UserNotifier* notifier = nullptr,
                      const ProgramHome& home = ProgramHome::Current());
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;
  // Stops the workers and waits for them.
  ~SyncEngine();

  // Takes the account, claims its workers for this process, starts both workers and builds
  // the tree. False with last_error() when another process already runs them.
  bool Start(const AccountInfo& account);
  const std::string& last_error() const { return last_error_; }
  // The file whose lock claims the workers of an account in a program home.
  static std::string WorkerLockPath(const ProgramHome& home, int account_id);
  // Takes the account and builds the tree without workers; the caller runs the steps.
  bool Open(const AccountInfo& account);
  // Asks both workers to end and returns at once.
  bool Stop();
  // Waits for the workers to end (after Stop).
  void Join();
  bool running() const { return running_.load(); }
  const AccountInfo& account() const { return account_; }
  const ProgramHome& home() const { return home_; }

  bool EnsureMailbox(ImapClient& client);

  // The upload worker's step and its pieces.
  void UploadStep();
  bool UploadPart(FileInfo& part);
  bool AppendMessage(const std::string& path);

  // The download worker's step and its pieces.
  void DownloadStep();
  bool DownloadPart(const FileInfo& part);
  bool RemoteScan();

  // The folder tree.
  bool RefreshTree();
  void CopyTree(FolderTree::Map& tree) const;
  void ListFolder(const std::string& full_name, FolderTree::Children& children) const;
  bool GetItem(const std::string& path, FileEntry& entry) const;
  int GetItemKind(const std::string& path) const;
  bool ItemExists(const std::string& path) const;
  bool FolderExists(const std::string& path) const;

  // The user's operations; paths are disk paths, folders without the final backslash.
  bool AddFile(const std::string& path);
  bool AddFolder(const std::string& path);
  bool DeleteFile(const std::string& path);
  bool DeleteFolder(const std::string& path);
  int Move(const std::string& source, const std::string& destination);
  int DownloadFile(const std::string& path, const std::string& local_folder);

  // A part as the transfer status shows it: "a.txt(第2部分)", or the name of a one-part file.
  static std::string PartDisplayName(const FileInfo& part);
  // The local copy a file waits in for upload.
  std::string StagingPathOf(const std::string& disk_path) const;
  // Nothing left to do: no queued upload or download, no folder table to upload, and a full
  // scan of the mailbox that began after the last change this engine made there.
  bool IsIdle();

  // For diagnostics and measurements only.
  const ImapClient& download_client() const { return download_client_; }

  // Pause between two steps of a worker.
  int step_pause_ms = 1000;

  static constexpr const char* kMailbox = "velquor";

 private:
  void WorkerLoop(void (SyncEngine::*step)());
  void Pause();
  std::string NewMessagePath(const std::string& md5) const;
  void MarkMailboxChanged() { ++mailbox_changes_; }

  // Upload pieces.
  bool ServeUploadQueue(CatalogStore& store);
  bool UploadQueued(CatalogStore& store, FileInfo& part);

  // Download and scan pieces.
  bool FinishDownload(const FileInfo& part);
  // Indexes one message the catalog does not know; false ends the pass (connection lost).
  bool ScanMessage(CatalogStore& store, const std::string& uid);
  // Folder tables and the scrub, after a complete scan.
  void SettleMailbox();

  // Pieces of the user operations.
  bool CheckStorableName(const std::string& path);
  bool DeleteFileInner(CatalogStore& store, const std::string& path);
  bool DeleteFolderInner(CatalogStore& store, const std::string& path);
  bool MoveFile(const std::string& source, const std::string& destination);
  bool MoveFolder(const std::string& source, const std::string& destination);
  void MoveStagedFolder(const FolderTree::Map& before, const std::string& source,
                        const std::string& destination);

  UserNotifier* notifier_;
  ProgramHome home_;
  AccountInfo account_;
  std::atomic<bool> running_{false};
  ImapClient upload_client_;
  ImapClient download_client_;
  std::thread upload_thread_;
  std::thread download_thread_;
  std::mutex pause_lock_;
  std::condition_variable pause_;
  FolderTree tree_;

  std::string last_error_;
  WorkerLock worker_lock_;
  std::atomic<bool> tables_settled_{false};
  // Digests of files whose parts arrive in order, so the finished file is not read again.
  struct RunningDigest {
    int next_part = 1;
    Md5Digest digest;
  };
  std::map<int, RunningDigest> download_digests_;

  std::atomic<unsigned long> mailbox_changes_{0};
  std::atomic<unsigned long> scanned_changes_{0};
  std::atomic<bool> scanned_once_{false};
};
