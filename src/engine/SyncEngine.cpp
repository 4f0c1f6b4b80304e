/*
 * Runs uploads and downloads as two loops of steps on their own threads, and answers questions
 * about the account from short-lived catalog stores. Start claims the worker lock, Open fills the
 * shared context_ with the account's cipher, budget, connection settings and tree, and
 * StartWorkers launches the loops and the socket that followers listen on. Between steps a loop
 * waits on pause_, which WakeWorkers ends early on a stop or a change. Shutdown goes the other
 * way: Stop clears running and wakes the waits, then Join collects the threads, closes the socket
 * and gives the lock back.
 */
#include "engine/SyncEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "crypto/DiskCipher.h"
#include "engine/DailyBudget.h"
#include "engine/RemoteInput.h"
#include "service/TransferProgress.h"

SyncEngine::SyncEngine(UserNotifier* notifier, const ProgramHome& home,
                       TransferProgress* progress) {
  if (progress == nullptr) {
    own_progress_ = std::make_unique<TransferProgress>();
    progress = own_progress_.get();
  }
  context_.progress = progress;
  context_.notifier = notifier;
  context_.home = home;
  context_.catalog = CatalogStore::Keep(home);
  // The callback holds `this`, so the engine must stay at one address; the deleted copy operations
  // in the class keep it so.
  context_.woken = [this] { WakeWorkers(); };
}

SyncEngine::~SyncEngine() {
  // Both loops run until Stop clears running, so Join alone would wait forever, and destroying a
  // std::thread that is still joinable ends the program.
  Stop();
  Join();
}

bool SyncEngine::Open(const AccountInfo& account) {
  context_.account = account;
  // The user name names the staging folder: it must stay one path component.
  if (!RemoteInput::IsSafeName(context_.account.user)) {
    VLOG(LOG_ERROR, "account user %s cannot name a folder", context_.account.user.c_str());
    return false;
  }
  if (!context_.account.disk_key.empty()) {
    context_.cipher = DiskCipher::FromText(context_.account.disk_key);
    // Going on with a null cipher would make encrypted() report a plain disk, so an unreadable key
    // fails the whole Open.
    if (!context_.cipher) {
      VLOG(LOG_ERROR, "%s: the disk's key cannot be read from this catalog",
           context_.account.user.c_str());
      return false;
    }
  }
  {
    AccountStore store(context_.account.id, context_.notifier, context_.home);
    const std::string domain = store.GetProviderDomain();
    download_.SetProviderDomain(domain);
    const long long wanted =
        transfers > 0 ? transfers
                      : store.GetIntSetting(kTransfersSetting, ConnectionPool::kDefaultSize);
    // The clamp works on long long before the cast, so an oversized setting cannot wrap:
    // 4294967297 becomes kMaxSize, not 1, and a setting of 0 or below becomes 1.
    pool_.Configure(static_cast<int>(std::clamp<long long>(wanted, 1, ConnectionPool::kMaxSize)),
                    domain);
    const int id = context_.account.id;
    context_.budget =
        std::make_shared<DailyBudget>(id, context_.notifier, context_.home, context_.clock);
    context_.require_tls = store.RequiresTls(id);
    long long refused = 0;
    if (!store.ReadAccountState(AccountStore::kAuthFailed, id, refused)) {
      VLOG(LOG_ERROR, "%s: the catalog cannot be read", context_.account.user.c_str());
      return false;
    }
    // A refusal recorded in the catalog outlives the process: the engine opens already marked as
    // refused, and the recorded value decides whether the user sees a revoked grant or a wrong
    // password.
    context_.auth_failed = refused != 0;
    if (context_.auth_failed)
      context_.SetConnection(refused == AccountStore::kGrantRevoked ? NetError::kSignInAgain
                                                                    : NetError::kAuthFailed);
  }
  CreatePrivateDirectoryTree(context_.home.TempDir());
  // Set only after the checks above have passed, and before StartWorkers, because both loops leave
  // at once while it is false. TakeOver also refuses an engine where it is false.
  context_.running = true;
  context_.RefreshTree();
  return true;
}

bool SyncEngine::OpenSession(ImapClient& client) {
  if (context_.EnsureMailbox(client)) return true;
  // A session that failed without an error of its own still has to give the caller a reason: the
  // last connection error comes first, then a refused password, then plain kClosed.
  if (client.error() == NetError::kNone) {
    const NetError last = context_.last_error.load();
    client.Fail(last != NetError::kNone ? last
                : context_.auth_failed  ? NetError::kAuthFailed
                                        : NetError::kClosed);
  }
  return false;
}

bool SyncEngine::GetFileParts(const std::string& path, std::vector<FileInfo>& parts) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  FileInfo file;
  return store.GetFileInfo(path, file) && store.GetFileParts(file.file_id, parts) && !parts.empty();
}

std::string SyncEngine::PartDigest(int file_id, int part) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  std::string md5;
  return store.GetPartDigest(file_id, part, md5) ? md5 : std::string();
}

PartFetch::Outcome SyncEngine::FetchPartAlone(ImapClient& client, const FileInfo& part, int fd,
                                              std::string& reason, std::string& named) {
  if (!context_.EnsureTransferSession(client)) {
    reason = std::string("the mailbox cannot be reached: ") + NetErrorEnglish(client.error());
    return PartFetch::Outcome::kRetry;
  }
  return PartFetch::RunAlone(client, part, fd, context_.running, reason, context_.cipher.get(),
                             named);
}

bool SyncEngine::Start(const AccountInfo& account) {
  if (!ClaimWorkers(account)) return false;
  if (!Open(account)) {
    last_error_ = "the account " + account.user + " cannot be opened";
    // The claim was taken before Open, so a failed Open must give it back or no other process
    // could run this account's workers.
    worker_lock_.Release();
    return false;
  }
  return StartWorkers();
}

bool SyncEngine::TakeOver() {
  if (workers_ || !context_.running || !ClaimWorkers(context_.account, false)) return false;
  // The process that ran the workers changed the catalog meanwhile.
  context_.RefreshTree();
  return StartWorkers();
}

// Two processes running the workers of one account would upload the same parts twice.
bool SyncEngine::ClaimWorkers(const AccountInfo& account, bool log) {
  last_error_.clear();
  claimed_elsewhere_ = false;
  const std::string lock = WorkerLockPath(context_.home, account.id);
  CreatePrivateDirectoryTree(context_.home.program_dir + "/conf");
  bool busy = false;
  if (worker_lock_.Acquire(lock, busy)) return true;
  claimed_elsewhere_ = busy;
  last_error_ =
      busy ? "another velquor process is already syncing " + account.user + " in this program home"
           : "cannot lock " + lock + ": " + strerror(errno);
  // A follower retrying with `log` false stays quiet while the lock is merely busy, but a lock
  // that cannot be taken for another reason is logged either way.
  if (log || !busy) VLOG(LOG_ERROR, "%s (%s)", last_error_.c_str(), lock.c_str());
  return false;
}

bool SyncEngine::StartWorkers() {
  try {
    upload_thread_ = std::thread([this] { UploadLoop(); });
    download_thread_ = std::thread([this] { DownloadLoop(); });
  } catch (const std::system_error&) {
    return false;
  }
  // From here on ClaimForSteps and TakeOver refuse, and ReleaseSteps leaves the lock alone. A
  // socket that cannot listen does not fail the start; the workers then run without followers.
  workers_ = true;
  // A follower has queued work in the catalog: the workers look at once, and tell it when
  // they are idle again even if they were before.
  if (socket_.Listen(SocketPath(context_.home, context_.account.id), [this] {
        was_idle_ = false;
        Touched(true);
      }))
    context_.AddObserver(&socket_.relay());
  return true;
}

std::string SyncEngine::SocketPath(const ProgramHome& home, int account_id) {
  return home.program_dir + "/conf/engine-" + std::to_string(account_id) + ".sock";
}

std::string SyncEngine::WorkerLockPath(const ProgramHome& home, int account_id) {
  return home.program_dir + "/conf/sync-" + std::to_string(account_id) + ".lock";
}

bool SyncEngine::Stop() {
  {
    // Pause tests running under this same lock. Clearing it without the lock could fall between
    // that test and the wait, and the wake would be lost until the pause ran out.
    std::lock_guard<std::mutex> guard(pause_lock_);
    context_.running = false;
  }
  WakeWorkers();
  pool_.Wake();
  return true;
}

void SyncEngine::WakeWorkers() {
  { std::lock_guard<std::mutex> guard(pause_lock_); }  // no wake between check and wait
  pause_.notify_all();
  download_.WakeIdle();
}

// The joinable checks let the destructor call this again after the owner already has. The lock is
// released last, when both threads have ended, so the next process never overlaps with their
// steps.
void SyncEngine::Join() {
  if (upload_thread_.joinable()) upload_thread_.join();
  if (download_thread_.joinable()) download_thread_.join();
  workers_ = false;
  // Followers see the socket close and take the workers over once the lock is free.
  context_.RemoveObserver(&socket_.relay());
  socket_.Close();
  worker_lock_.Release();
}

void SyncEngine::UploadLoop() {
  while (context_.running) {
    upload_.Step();
    ++steps_[0];
    NoteIdle();
    Pause();
  }
}

void SyncEngine::DownloadLoop() {
  while (context_.running) {
    download_.Step();
    ++steps_[1];
    // Skipping the pause is held back after a refused password or while paused, since a scan that
    // stays behind would otherwise make this loop spin.
    NoteIdle();
    // Our own change (a part stored, a table published): look at it without a pause.
    if (download_.scan().Behind() && !context_.auth_failed && !context_.Paused()) continue;
    if (!download_.WaitInIdle([] { return false; })) Pause();
  }
}

// A stop, a local change or a change of the mailbox by the other worker ends the pause at
// once; otherwise a worker never starts two steps closer together.
void SyncEngine::Pause() {
  // Touched marks local changes under this lock, so none can slip in between reading the counters
  // here and starting to wait.
  std::unique_lock<std::mutex> guard(pause_lock_);
  const unsigned long local = context_.local_changes;
  const unsigned long mailbox = context_.mailbox_changes;
  pause_.wait_for(guard, std::chrono::milliseconds(step_pause_ms), [&] {
    return !context_.running || context_.local_changes != local ||
           context_.mailbox_changes != mailbox;
  });
}

bool SyncEngine::IsPublished() {
  int changes = 0;
  QueueStore store(context_.account.id, context_.notifier, context_.home);
  return store.GetUpFolderCount(changes) && changes == 0;
}

// ArePublished gives one answer for each path, in the order given, so a single path always has a
// front().
bool SyncEngine::IsFilePublished(const std::string& path) { return ArePublished({path}).front(); }

std::vector<bool> SyncEngine::ArePublished(const std::vector<std::string>& paths) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  CatalogBatch together(store);  // one read of the catalog, not one per file
  std::vector<bool> published;
  published.reserve(paths.size());
  for (const std::string& path : paths) {
    FileInfo file;
    bool named = false;
    // A path the catalog does not know, or a read that fails, counts as not published.
    published.push_back(store.GetFileInfo(path, file) &&
                        store.IsFilePublished(file.file_id, named) && named);
  }
  return published;
}

std::unique_ptr<CatalogBatch> SyncEngine::BeginBatch() {
  StoreBase store(context_.account.id, context_.notifier, context_.home);
  return std::make_unique<CatalogBatch>(store);
}

void SyncEngine::NoteIdle() {
  if (!IsIdle()) {
    was_idle_ = false;
    return;
  }
  // Both workers come through here, and the exchange lets just one report the turn to idle: the
  // first finds false and tells the observers, the second finds true and stays silent.
  if (!was_idle_.exchange(true)) context_.Idle();
}

bool SyncEngine::ReadMailbox(int steps, const std::function<bool()>& read) {
  bool done = false;
  for (int step = 0; step < steps && !done; ++step) {
    download_.Step();
    // After a failed step `read` is not asked again, so the result is false. With `steps` 3 and a
    // `read` that is satisfied the second time, two steps run; with 0 steps the result is false.
    if (auth_failed() || connection_error() != NetError::kNone) break;
    done = read();
  }
  return done;
}

// A catalog that cannot be read makes TransfersDone or IsPublished false, so a failed look is
// never reported as idle.
bool SyncEngine::IsIdle() { return download_.scan().Settled() && TransfersDone() && IsPublished(); }

bool SyncEngine::TransfersDone() {
  if (upload_.Active()) return false;
  QueueStore store(context_.account.id, context_.notifier, context_.home);
  bool queued = true;
  return store.HasQueuedTransfers(queued) && !queued;
}
