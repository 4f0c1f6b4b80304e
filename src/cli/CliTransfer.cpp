// The commands of velquor-cli that move files: put, get and sync.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "app/FileDescriptor.h"
#include "app/LocalName.h"
#include "app/Paths.h"
#include "cli/CliApp.h"
#include "cli/CliFormat.h"
#include "cli/PhaseLine.h"
#include "cli/RunMonitor.h"
#include "service/DiskCheck.h"
#include "service/FolderDownload.h"
#include "service/LocalUpload.h"
#include "service/RemoteEngine.h"
#include "service/TransferProgress.h"

namespace fs = std::filesystem;

namespace {

std::atomic<int> caught_signal{0};

void OnSignal(int number) { caught_signal = number; }

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Why the file cannot be read; empty when it can.
std::string UnreadableFile(const fs::path& file) {
  FileDescriptor fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return fd.get() < 0 ? strerror(errno) : std::string();
}

}  // namespace

// One local item against the disk: a new name is queued; an existing folder takes the local
// folder's items; an existing file is skipped when it holds the same bytes (stored, or queued by
// an earlier run that this one goes on with) and, with --update, replaced when it does not,
// even when an interrupted run left it queued. Any other clash fails this item only.
bool CliApp::PlanItem(const std::string& local, const std::string& disk, bool is_folder,
                      std::vector<Upload>& files, std::vector<std::string>& folders) {
  const std::string shown = CliFormat::Shown(disk);
  const int kind = engine_->GetItemKind(disk);
  if (is_folder) {
    if (kind == 1) return Fail(shown + " is a file on the disk; " + local + " is a folder") == 0;
    if (kind != 2) {  // -1: not on the disk yet; it takes the local folder's time
      folders.push_back(disk);
      struct stat info {};
      if (stat(local.c_str(), &info) == 0) folder_times_[disk] = info.st_mtim.tv_sec;
    }
    return true;
  }
  if (kind == 2) return Fail(shown + " is a folder on the disk; " + local + " is a file") == 0;
  if (kind == -1) {
    files.push_back(Upload{local, disk, false});
    return true;
  }
  FileEntry stored;
  if (!engine_->GetItem(disk, stored)) return Fail("cannot read " + shown + " on the disk") == 0;
  bool differs = false;
  const ServiceResult compared = Disk().Differs(local, disk, differs);
  if (compared.code == ServiceCode::kUnreadable)
    return Fail("cannot read " + local + ": " + compared.detail) == 0;
  if (!compared.ok()) return Fail("cannot read " + shown + " on the disk") == 0;
  // The same bytes go again only where the stored parts are missing or do not fit.
  if (!differs && damaged_.count(disk) == 0) {
    if (stored.state == kPartQueued) Own(true, disk);
    if (!Quiet())
      fprintf(stderr, "velquor-cli: %s %s: the disk holds the same bytes\n",
              stored.state == kPartQueued ? "going on with" : "skipped", shown.c_str());
    return true;
  }
  if (!args_.Has("--update")) return Fail(shown + " exists already (--update replaces it)") == 0;
  // Nothing of a queued file is stored yet: its upload is cancelled, not kept beside the new one.
  const bool queued = stored.state == kPartQueued;
  files.push_back(Upload{local, disk, !queued, queued});
  return true;
}

// Checks a local file or folder and everything in it before anything is queued. An item that
// cannot be stored (unreadable, gone meanwhile, a link to nothing or into a loop, not a file)
// is named with its reason and left out while the rest goes on, as rsync does; so is a clash
// with the disk. Links below the named items are left out with a notice unless --links (-L)
// asks for what they point to; a link named on the command line is followed.
void CliApp::PlanUpload(const std::string& local, const std::string& remote_folder,
                        std::vector<Upload>& files, std::vector<std::string>& folders) {
  fs::path root = fs::path(local).lexically_normal();
  if (root.filename().empty()) root = root.parent_path();
  // "." and ".." are named by the folder they stand for.
  std::error_code error;
  const std::string name = fs::absolute(root, error).lexically_normal().filename().string();
  if (name.empty() || name == "." || name == "..")
    return ItemFailed("cannot put " + local + ": it has no name to store it under");
  std::vector<LocalItem> items;
  std::set<std::pair<dev_t, ino_t>> above;
  CollectItem(root, Child(remote_folder, LocalName::ToDisk(name)), true, above, items);
  // Below a folder that clashed with the disk nothing is planned: its items have nowhere to go.
  std::vector<std::string> clashed;
  for (const LocalItem& item : items) {
    const bool below = std::any_of(clashed.begin(), clashed.end(), [&](const std::string& at) {
      return item.disk.compare(0, at.size() + 1, at + "\\") == 0;
    });
    if (below) continue;
    if (PlanItem(item.path.string(), item.disk, item.folder, files, folders)) continue;
    ++item_failures_;
    if (item.folder) clashed.push_back(item.disk);
  }
}

// One local item and, for a folder, what it holds. Every question to the file system is asked
// with an error code: an item that went meanwhile is a failed item, never an exception.
void CliApp::CollectItem(const fs::path& item, const std::string& disk, bool named,
                         std::set<std::pair<dev_t, ino_t>>& above, std::vector<LocalItem>& items) {
  const std::string shown = item.string();
  std::error_code error;
  const fs::file_status own = fs::symlink_status(item, error);
  if (!error && fs::is_symlink(own) && !named && !args_.Has("--links") && !args_.Has("-L")) {
    if (!Quiet())
      fprintf(stderr, "velquor-cli: skipped link %s (--links stores what it points to)\n",
              shown.c_str());
    return;
  }
  struct stat info {};
  if (error || stat(shown.c_str(), &info) != 0) {
    const bool dangling = !error && fs::is_symlink(own);
    ItemFailed("cannot read " + shown + ": " +
               (error      ? error.message()
                : dangling ? "a link to nothing"
                           : strerror(errno)));
    return;
  }
  if (S_ISREG(info.st_mode)) {
    const std::string why = UnreadableFile(item);
    if (!why.empty()) return ItemFailed("cannot read " + shown + ": " + why);
    items.push_back(LocalItem{item, disk, false});
    return;
  }
  if (!S_ISDIR(info.st_mode)) return ItemFailed("cannot read " + shown + ": not a file or folder");
  const std::pair<dev_t, ino_t> self{info.st_dev, info.st_ino};
  if (above.count(self) != 0)
    return ItemFailed("cannot read " + shown + ": a link leads back into a folder above it");
  fs::directory_iterator it(item, error);
  if (error) return ItemFailed("cannot read " + shown + ": " + error.message());
  items.push_back(LocalItem{item, disk, true});
  std::vector<fs::path> children;
  for (; !error && it != fs::directory_iterator(); it.increment(error))
    children.push_back(it->path());
  if (error) return ItemFailed("cannot read " + shown + ": " + error.message());
  std::sort(children.begin(), children.end());
  above.insert(self);
  for (const fs::path& child : children)
    CollectItem(child, Child(disk, LocalName::ToDisk(child.filename().string())), false, above,
                items);
  above.erase(self);
}

void CliApp::ItemFailed(const std::string& message) {
  Fail(message);
  ++item_failures_;
}

// The files whose stored parts check finds missing or not fitting: put --update sends them
// again even where their bytes are the catalog's. Without the server the last look decides.
void CliApp::FindDamaged() {
  if (!ScanWithPhase() && !Quiet())
    fprintf(stderr,
            "velquor-cli: cannot read the mailbox of %s: damaged files are judged by the "
            "last look at it\n",
            account_.user.c_str());
  DiskCheck check;
  if (!Disk().Check(check).ok()) return;
  for (const DiskCheck::Problem& problem : check.problems()) damaged_.insert(problem.path);
}

// Stages the file and adds it, as the window's upload does.
bool CliApp::Stage(const std::string& local, const std::string& disk_path) {
  LocalUpload upload(*engine_);
  upload.copy = args_.Has("--copy");
  ++read_;
  if (upload.AddFile(local, disk_path)) {
    Own(true, disk_path);
    return true;
  }
  const UploadProblem& problem = upload.problem();
  const std::string why = problem.refusal == DiskRefusal::kNone
                              ? problem.detail
                              : CliFormat::Shown(problem.disk_path) + ": " + RefusalProblem();
  return Fail("cannot upload " + local + ": " + why) == 0;
}

int CliApp::Put() {
  if (args_.args.size() < 2) return Usage("put needs LOCAL... REMOTE_FOLDER");
  std::string folder;
  if (!ToDiskPath(args_.args.back(), folder)) return PathError(args_.args.back());
  if (!OpenEngine()) return 1;
  // A folder that is not there yet is made, with those above it, as rsync and rclone do.
  if (folder != "\\" && !engine_->FolderExists(folder) &&
      (!StorableName(folder) || MakeFolderPath(folder, true) != 0))
    return 1;
  if (args_.Has("--update")) FindDamaged();
  // Reading a large tree and taking each file's digest takes a while: the terminal hears of it.
  PhaseLine phase([this] { return "reading the local files (" + std::to_string(read_) + ")"; },
                  isatty(STDERR_FILENO) != 0);
  std::vector<Upload> files;
  std::vector<std::string> folders;
  for (size_t i = 0; i + 1 < args_.args.size(); ++i)
    PlanUpload(args_.args[i], folder, files, folders);
  for (const std::string& path : folders) {
    if (!engine_->AddFolder(path, folder_times_[path]))
      return Fail("cannot create " + CliFormat::Shown(path) + ": " + RefusalProblem());
  }
  std::vector<Upload> replaced;
  for (const Upload& file : files) {
    const std::string target = file.replaces ? DiskService::ReplacementOf(file.disk) : file.disk;
    if (file.replaces && !Disk().DropReplacement(file.disk).ok())
      return Fail("cannot remove " + CliFormat::Shown(target) + ": " + RefusalProblem());
    if (file.cancels && !engine_->DeleteFile(file.disk))
      return Fail("cannot cancel the upload of " + CliFormat::Shown(file.disk) + ": " +
                  RefusalProblem());
    if (!Stage(file.local, target)) return 1;
    if (file.replaces) replaced.push_back(file);
    // Without a run the queued files are named; a run names them as they are stored.
    if (!Quiet() && !args_.Has("--sync") && !args_.Has("--update"))
      printf("queued %s\n", CliFormat::Shown(file.disk).c_str());
  }
  phase.End();
  // A changed file takes its place only once its new parts are stored: the run goes on now.
  int result = 0;
  if (args_.Has("--sync") || args_.Has("--update"))
    result = ReplaceChanged(replaced, RunWorkers(true));
  return result != 0 ? result : item_failures_ > 0 ? 1 : 0;
}

// After the run: each changed file whose new copy is stored takes the old one's place (the old
// parts leave the mailbox with the next folder table); a copy that is not stored goes, and the
// old file stays.
int CliApp::ReplaceChanged(const std::vector<Upload>& replaced, int result) {
  if (replaced.empty()) return result;
  size_t swapped = 0;
  for (const Upload& file : replaced) {
    const std::string shown = CliFormat::Shown(file.disk);
    const ServiceResult swap = Disk().SwapReplacement(file.disk);
    if (swap.ok()) {
      ++swapped;
      if (!Quiet()) printf("replaced %s\n", shown.c_str());
      continue;
    }
    ++item_failures_;
    Fail("the new bytes of " + shown + " were not stored; the old file stays");
    if (swap.code == ServiceCode::kCatalog)
      Fail("cannot remove " + CliFormat::Shown(swap.path) + ": " + RefusalProblem());
  }
  if (swapped == 0 || result != 0) return result;
  return RunWorkers(true);  // publishes the tree with the new files in place
}

// get REMOTE... DIR: each item lands as DIR/NAME, as cp -r does; a folder's items below it,
// its empty folders too. An existing local file is kept unless --force.
int CliApp::Get() {
  if (args_.args.size() < 2) return Usage("get needs REMOTE... LOCAL_FOLDER");
  std::string local = fs::absolute(args_.args.back()).lexically_normal().string();
  while (local.size() > 1 && local.back() == '/') local.pop_back();
  if (!OpenEngine() || !FetchTree()) return 1;
  std::vector<std::string> paths;
  for (size_t i = 0; i + 1 < args_.args.size(); ++i) {
    std::string path;
    if (!ToDiskPath(args_.args[i], path)) return PathError(args_.args[i]);
    if (path != "\\" && !engine_->ItemExists(path))
      return Fail("no remote file or folder " + CliFormat::Shown(path));
    paths.push_back(path);
  }
  // The destination is settled now, not when the queued download runs: made here, and written
  // into by this user.
  CreateDirectoryTree(local);
  if (!IsDirectory(local)) return Fail("cannot create " + local + ": " + strerror(errno));
  if (access(local.c_str(), W_OK | X_OK) != 0)
    return Fail("cannot write into " + local + ": " + strerror(errno));
  {
    // Queued together: a get of thousands of files costs one commit, and one that fails
    // halfway leaves nothing queued.
    DiskEngine::Batch batch = engine_->BeginBatch();
    for (const std::string& path : paths) {
      if (!PlanDownload(path, local)) return 1;
    }
    if (!batch.Commit()) return Fail("cannot queue the download: " + CatalogProblem());
  }
  for (const std::string& line : queued_) printf("%s\n", line.c_str());
  int result = args_.Has("--sync") ? RunWorkers(true) : 0;
  // The folders take their times once their files are written into them.
  for (const FolderDownload& plan : folder_plans_) {
    const std::string failed = args_.Has("--sync") ? plan.SetFolderTimes() : "";
    if (!failed.empty())
      fprintf(stderr, "velquor-cli: cannot set the time of %s: %s\n", failed.c_str(),
              strerror(errno));
  }
  return result != 0 ? result : item_failures_ > 0 ? 1 : 0;
}

bool CliApp::PlanDownload(const std::string& remote, const std::string& local_folder) {
  if (remote != "\\" && engine_->GetItemKind(remote) == 1)
    return QueueDownload(remote, local_folder);
  const std::string target =
      remote == "\\" ? local_folder : local_folder + "/" + LocalName::ToLocal(NameOf(remote));
  FolderDownload plan = FolderDownload::Plan(*engine_, remote, target);
  for (const std::string& folder : plan.folders) {
    CreateDirectoryTree(folder);
    if (!IsDirectory(folder)) return Fail("cannot create " + folder + ": " + strerror(errno)) == 0;
  }
  for (const auto& [path, folder] : plan.files) {
    if (!QueueDownload(path, folder)) return false;
  }
  folder_plans_.push_back(std::move(plan));
  return true;
}

bool CliApp::QueueDownload(const std::string& remote, const std::string& local_folder) {
  FileEntry entry;
  if (engine_->GetItem(remote, entry) && entry.state == kPartQueued)
    return Fail(CliFormat::Shown(remote) + ": " + CliFormat::Refusal(DiskRefusal::kUploading)) == 0;
  const std::string target = local_folder + "/" + LocalName::ToLocal(NameOf(remote));
  std::error_code error;
  if (fs::exists(fs::symlink_status(target, error)) && !args_.Has("--force")) {
    fprintf(stderr, "velquor-cli: kept %s (--force replaces it)\n", target.c_str());
    return true;
  }
  if (engine_->DownloadFile(remote, local_folder, args_.Has("--force")) != 0)
    return Fail("cannot download " + CliFormat::Shown(remote) + ": " + RefusalProblem()) == 0;
  Own(false, remote);
  if (!Quiet() && !args_.Has("--sync")) queued_.push_back("queued " + CliFormat::Shown(remote));
  return true;
}

std::string CliApp::FullMailbox(long long used_kib, long long limit_kib) {
  std::string text = "the mailbox is full";
  if (limit_kib > 0)
    text += " (" + CliFormat::Bytes(static_cast<uint64_t>(used_kib) * 1024) + " of " +
            CliFormat::Bytes(static_cast<uint64_t>(limit_kib) * 1024) + " used)";
  return text;
}

std::string CliApp::TableRefusal(long long size, long long limit) {
  std::string text = "the folder table (" + CliFormat::Bytes(static_cast<uint64_t>(size)) +
                     ") is larger than the server accepts";
  if (limit > 0) text += " (" + CliFormat::Bytes(static_cast<uint64_t>(limit)) + ")";
  return text + ": changes made here are not published";
}

// Once a run: the day's budget holds parts back (a run waits for them only with its --timeout).
void CliApp::TellBudget(RunMonitor& monitor, bool& told) {
  if (told || !(engine_->budget_spent(true) || engine_->budget_spent(false))) return;
  told = true;
  monitor.ClearLine();
  AccountService service(&notifier_);
  fprintf(stderr, "velquor-cli: %s: %s\n", account_.user.c_str(),
          BudgetText(service.DailyUse(account_.id)).c_str());
}

std::string CliApp::BudgetText(const DailyBudget::Use& use) {
  std::string text = "today ";
  for (const bool upload : {false, true}) {
    const long long limit = upload ? use.up_limit : use.down_limit;
    const long long moved = upload ? use.up : use.down;
    text += CliFormat::Bytes(static_cast<uint64_t>(moved)) + (upload ? " up" : " down");
    if (limit > 0) text += " of " + CliFormat::Bytes(static_cast<uint64_t>(limit));
    text += upload ? "" : ", ";
  }
  for (const bool upload : {false, true})
    if (use.Spent(upload))
      text += std::string("; ") + (upload ? "uploads" : "downloads") +
              " wait for the next day (the daily budget is spent)";
  return text;
}

void CliApp::Own(bool upload, const std::string& disk_path) {
  const int id = Disk().FileId(disk_path);
  if (id != 0) own_.insert({upload, id});
}

size_t CliApp::QueuedFiles() {
  QueueSnapshot queue;
  if (!DiskService::ReadQueue(account_.id, &notifier_, queue).ok()) return 0;
  return queue.UploadFiles();
}

void CliApp::ReportQueued(const char* why) {
  QueueSnapshot queue;
  if (!DiskService::ReadQueue(account_.id, &notifier_, queue).ok()) {
    fprintf(stderr, "velquor-cli: %s; what is left stays queued for the next sync\n", why);
    return;
  }
  fprintf(stderr,
          "velquor-cli: %s; %zu upload parts and %zu download parts left queued for the "
          "next sync\n",
          why, queue.uploads.size(), queue.downloads.size());
}

// Runs the account's workers here; when another process runs them (the window, a sync),
// follows that process's run over its socket instead, and takes over should it go away. False,
// having said why, when neither can be.
bool CliApp::RunHereOrFollow(std::unique_ptr<RemoteEngine>& remote, RunMonitor& monitor) {
  // Between a process's claim of the workers and its socket (or its end) there is a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (engine_->Start(account_)) {
      remote.reset();
      return true;
    }
    if (!engine_->claimed_elsewhere()) break;
    remote = std::make_unique<RemoteEngine>();
    if (remote->Watch(engine_->SocketPath(), monitor)) {
      monitor.OnlyQueued();
      monitor.ClearLine();
      if (!Quiet())
        fprintf(stderr, "velquor-cli: another velquor process runs %s; following its transfers\n",
                account_.user.c_str());
      return true;
    }
    remote.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Fail(engine_->last_error());
  return false;
}

// Runs the two workers; with `until_idle` until nothing is left to do. A terminal shows one
// progress line for the run, anything else a line per finished file; failed files and a
// summary follow. SIGINT and SIGTERM stop the workers (within two seconds) and end with 130
// or 143.
int CliApp::RunWorkers(bool until_idle) {
  long timeout = 0, retries = 0;
  if (!args_.Number("--timeout", 1, 86400 * 365, timeout) ||
      !args_.Number("--retries", 1, 1000000, retries))
    return Usage(args_.error);
  if (!engine_ && !OpenEngine()) return 1;
  CatchStopSignals();
  // The monitor starts counting before the workers do: a file that fails at once is told too.
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  RunMonitor monitor(engine_->progress(), terminal, Quiet() || (checking_ && !terminal));
  monitor.published = [this](const std::vector<std::string>& paths) {
    std::vector<std::string> disk(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
      if (!ToDiskPath(paths[i], disk[i])) disk[i].clear();  // names no file: not published
    return engine_->ArePublished(disk);
  };
  monitor.publications = [this] { return engine_->publications(); };
  monitor.phase = [this] { return PhaseText(); };
  QueueSnapshot queue;
  if (!DiskService::ReadQueue(account_.id, &notifier_, queue).ok()) queue = QueueSnapshot{};
  // A put or get counts the files it queued: following another process's run, that run's other
  // files are not this command's to report.
  if (!own_.empty()) {
    auto other = [this](bool upload) {
      return [this, upload](const FileInfo& part) {
        return own_.count({upload, part.file_id}) == 0;
      };
    };
    std::erase_if(queue.uploads, other(true));
    std::erase_if(queue.downloads, other(false));
  }
  monitor.Begin(queue);
  monitor.CountFrom(started_);
  engine_->AddObserver(&monitor);
  std::unique_ptr<RemoteEngine> remote;
  if (!RunHereOrFollow(remote, monitor)) {
    engine_->RemoveObserver(&monitor);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string full;
  NetError told = NetError::kNone;
  long long told_table = 0;
  bool told_budget = false;
  int result = 0;
  // The line is redrawn ten times a second; the end comes as the engine's word that it turned
  // idle, which is looked at once more here (it may have found work again since).
  for (;;) {
    const bool idle = monitor.Wait(std::chrono::milliseconds(100));
    if (until_idle && idle && (remote != nullptr || engine_->IsIdle())) break;
    if (remote != nullptr && remote->gone()) {
      if (!RunHereOrFollow(remote, monitor)) {
        result = 1;
        break;
      }
      if (remote == nullptr && !Quiet())
        fprintf(stderr, "velquor-cli: the process that ran %s ended; this run goes on alone\n",
                account_.user.c_str());
    }
    monitor.Update();
    const NetError problem = engine_->connection_error();
    if (problem != told && problem != NetError::kNone && !engine_->auth_failed() &&
        !NetErrorLasts(problem)) {
      monitor.ClearLine();
      if (problem == NetError::kThrottled)
        fprintf(stderr, "velquor-cli: %s: %s\n", account_.user.c_str(), NetErrorEnglish(problem));
      else
        fprintf(stderr,
                "velquor-cli: cannot reach the mailbox of %s: %s; retrying (--retries N or "
                "--timeout SECONDS gives up)\n",
                account_.user.c_str(), NetErrorEnglish(problem));
    }
    told = problem;
    if (NetErrorLasts(problem)) {
      monitor.ClearLine();
      result =
          Fail("cannot reach the mailbox of " + account_.user + ": " + NetErrorEnglish(problem));
      break;
    }
    TellBudget(monitor, told_budget);
    if (engine_->auth_failed()) {
      monitor.ClearLine();
      result = Fail(problem == NetError::kSignInAgain
                        ? account_.user + ": " + NetErrorEnglish(problem)
                        : "the server refused the password of " + account_.user +
                              "; change it with velquor-cli account password " + account_.user);
      break;
    }
    long long used = 0, quota = 0;
    if (engine_->mailbox_full(used, quota)) {
      // Waiting does not free space: the run ends, what is left stays queued.
      monitor.ClearLine();
      full = FullMailbox(used, quota);
      result = 1;
      break;
    }
    long long table = 0, limit = 0;
    if (engine_->table_refused(table, limit)) {
      // The parts still move; then the run has done what it can, unpublished.
      monitor.ClearLine();
      if (until_idle && engine_->TransfersDone()) {
        result = Fail(TableRefusal(table, limit));
        break;
      }
      if (!until_idle && table != told_table)
        fprintf(stderr, "velquor-cli: %s\n", TableRefusal(table, limit).c_str());
      told_table = table;
    }
    if (caught_signal != 0) {
      result = 128 + caught_signal;
      break;
    }
    if (retries > 0 && engine_->failed_logins() > retries) {
      monitor.ClearLine();
      result = Fail("gave up after " + std::to_string(retries + 1) +
                    " failed tries to reach the mailbox of " + account_.user + ": " +
                    NetErrorEnglish(problem));
      break;
    }
    if (timeout > 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds(timeout)) {
      monitor.ClearLine();
      result = Fail("gave up after " + std::to_string(timeout) + " seconds");
      break;
    }
  }
  engine_->Stop();
  engine_->Join();
  engine_->RemoveObserver(&monitor);
  const size_t failed = monitor.Finish();
  run_failed_ = failed;
  if (result > 128) ReportQueued(caught_signal == SIGINT ? "interrupted" : "terminated");
  if (!full.empty()) {
    Fail(full + ": " + std::to_string(failed + QueuedFiles()) + " files not stored");
  } else if (result == 1) {
    ReportQueued("stopped");
  }
  return result != 0 ? result : failed > 0 ? 1 : 0;
}
