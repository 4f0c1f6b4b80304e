#include "engine/SyncEngine.h"

#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/RemoteInput.h"
#include "engine/TransferProgress.h"

SyncEngine::SyncEngine(UserNotifier* notifier, const ProgramHome& home)
    : notifier_(notifier), home_(home) {
  upload_client_.on_uploaded = [](unsigned n) { TransferProgress::Instance().AddUploaded(n); };
  download_client_.on_downloaded = [](unsigned n) {
    TransferProgress::Instance().AddDownloaded(n);
  };
}

SyncEngine::~SyncEngine() {
  Stop();
  Join();
}

bool SyncEngine::Open(const AccountInfo& account) {
  account_ = account;
  // The user name names the staging folder: it must stay one path component.
  if (!RemoteInput::IsSafeName(account_.user)) {
    VLOG(LOG_ERROR, "account user %s cannot name a folder", account_.user.c_str());
    return false;
  }
  {
    CatalogStore store(account_.id, notifier_, home_);
    upload_client_.provider_domain = download_client_.provider_domain = store.GetProviderDomain();
    store.EnsureSyncTables();  // a read-only home can still be listed
  }
  CreateDirectoryTree(home_.TempDir());
  running_ = true;
  RefreshTree();
  return true;
}

bool SyncEngine::Start(const AccountInfo& account) {
  last_error_.clear();
  // Two processes running the workers of one account would upload the same parts twice.
  const std::string lock = WorkerLockPath(home_, account.id);
  CreateDirectoryTree(home_.program_dir + "/conf");
  if (!worker_lock_.Acquire(lock)) {
    last_error_ =
        "another velquor process is already syncing " + account.user + " in this program home";
    VLOG(LOG_ERROR, "%s (%s)", last_error_.c_str(), lock.c_str());
    return false;
  }
  if (!Open(account)) {
    last_error_ = "the account " + account.user + " cannot be opened";
    worker_lock_.Release();
    return false;
  }
  try {
    upload_thread_ = std::thread(&SyncEngine::WorkerLoop, this, &SyncEngine::UploadStep);
    download_thread_ = std::thread(&SyncEngine::WorkerLoop, this, &SyncEngine::DownloadStep);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::string SyncEngine::WorkerLockPath(const ProgramHome& home, int account_id) {
  return home.program_dir + "/conf/sync-" + std::to_string(account_id) + ".lock";
}

bool SyncEngine::Stop() {
  {
    std::lock_guard<std::mutex> guard(pause_lock_);
    running_ = false;
  }
  pause_.notify_all();
  return true;
}

void SyncEngine::Join() {
  if (upload_thread_.joinable()) upload_thread_.join();
  if (download_thread_.joinable()) download_thread_.join();
  worker_lock_.Release();
}

void SyncEngine::WorkerLoop(void (SyncEngine::*step)()) {
  while (running_) {
    (this->*step)();
    Pause();
  }
}

// A stop ends the pause at once; otherwise a worker never starts two steps closer together.
void SyncEngine::Pause() {
  std::unique_lock<std::mutex> guard(pause_lock_);
  pause_.wait_for(guard, std::chrono::milliseconds(step_pause_ms), [this] { return !running_; });
}

bool SyncEngine::EnsureMailbox(ImapClient& client) {
  if (client.IsConnected()) return true;
  if (!client.Connect(account_.host, account_.port, account_.ssl_flag != 0)) return false;
  if (!client.Login(account_.user, account_.pwd)) return false;
  if (client.Select(kMailbox)) return true;
  return client.Create(kMailbox) && client.Select(kMailbox);
}

std::string SyncEngine::PartDisplayName(const FileInfo& part) {
  if (part.total_part <= 1) return part.name;
  return part.name + "(第" + std::to_string(part.part) + "部分)";
}

std::string SyncEngine::StagingPathOf(const std::string& disk_path) const {
  return home_.StagingPath(account_.user + disk_path);
}

// Two transfers never share a message file, whatever their digest texts.
std::string SyncEngine::NewMessagePath(const std::string& md5) const {
  const std::string stem = RemoteInput::IsDigestText(md5) ? md5 : std::string("part");
  return CreateUniqueFile(home_.TempDir(), stem, ".eml");
}

bool SyncEngine::IsIdle() {
  if (!scanned_once_ || scanned_changes_ != mailbox_changes_ || !tables_settled_) return false;
  CatalogStore store(account_.id, notifier_, home_);
  std::vector<FileInfo> uploads, downloads;
  int up_count = 0;
  store.GetUpTasks(uploads);
  store.GetDownTasks(downloads);
  store.GetUpFolderCount(up_count);
  return uploads.empty() && downloads.empty() && up_count == 0;
}
