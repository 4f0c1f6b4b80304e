// The commands of velquor-cli that queue and move files: put, get, rm, mv, sync, status.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "cli/CliApp.h"
#include "engine/RemoteInput.h"
#include "engine/TransferProgress.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBadName = "名称中不能含有 \\ | 或换行符";
std::atomic<int> caught_signal{0};

void OnSignal(int number) { caught_signal = number; }

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

std::string Child(const std::string& folder, const std::string& name) {
  return (folder == "\\" ? "" : folder) + "\\" + name;
}

bool Readable(const fs::path& file) { return std::ifstream(file, std::ios::binary).good(); }

}  // namespace

// Checks everything before anything is queued: the local items exist and can be read, their
// names can be stored, and nothing of that name is on the disk yet.
bool CliApp::PlanUpload(const std::string& local, const std::string& remote_folder,
                        std::vector<std::pair<std::string, std::string>>& files,
                        std::vector<std::string>& folders) {
  std::error_code error;
  fs::path root = fs::path(local).lexically_normal();
  if (root.filename().empty()) root = root.parent_path();
  fs::file_status status = fs::status(root, error);
  if (error || !fs::exists(status)) return Fail("cannot read " + local) == 0;
  auto add = [&](const fs::path& item, const std::string& disk) {
    std::string name = item.filename().string();
    if (!RemoteInput::IsStorableName(name)) return Fail(kBadName + (": " + item.string())) == 0;
    if (engine_->ItemExists(disk)) return Fail(disk + " exists already on the disk") == 0;
    // Every question to the file system is asked with an error code: a link loop or an item
    // that went meanwhile is a failed item, never an exception.
    std::error_code item_error;
    fs::file_status kind = fs::status(item, item_error);
    if (item_error) return Fail("cannot read " + item.string() + ": " + item_error.message()) == 0;
    if (fs::is_directory(kind)) {
      folders.push_back(disk);
    } else if (!fs::is_regular_file(kind) || !Readable(item)) {
      return Fail("cannot read " + item.string()) == 0;
    } else {
      files.emplace_back(item.string(), disk);
    }
    return true;
  };
  const std::string top = Child(remote_folder, root.filename().string());
  if (!add(root, top)) return false;
  if (!fs::is_directory(status)) return true;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string disk = top;
    for (const fs::path& part : it->path().lexically_relative(root)) disk = Child(disk, part.string());
    if (!add(it->path(), disk)) return false;
  }
  if (error) return Fail("cannot read " + local + ": " + error.message()) == 0;
  return true;
}

// Copies the file to its staging place and adds it, as the window's upload does.
bool CliApp::Upload(const std::string& local, const std::string& disk_path) {
  const std::string staged = engine_->StagingPathOf(disk_path);
  std::error_code error;
  fs::create_directories(fs::path(staged).parent_path(), error);
  if (!fs::copy_file(local, staged, fs::copy_options::overwrite_existing, error))
    return Fail("cannot copy " + local + ": " + error.message()) == 0;
  if (engine_->AddFile(disk_path)) return true;
  fs::remove(staged, error);
  return Fail("cannot add " + disk_path) == 0;
}

int CliApp::Put() {
  if (args_.args.size() < 2) return Usage("put needs LOCAL... REMOTE_FOLDER");
  std::string folder;
  if (!ToDiskPath(args_.args.back(), folder)) return Usage("bad remote path");
  if (!OpenEngine()) return 1;
  if (folder != "\\" && !engine_->FolderExists(folder)) return Fail("no remote folder " + folder);
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> folders;
  for (size_t i = 0; i + 1 < args_.args.size(); ++i) {
    if (!PlanUpload(args_.args[i], folder, files, folders)) return 1;
  }
  for (const std::string& path : folders) {
    if (!engine_->AddFolder(path)) return Fail("cannot create " + path);
  }
  for (const auto& [local, disk] : files) {
    if (!Upload(local, disk)) return 1;
    printf("queued %s\n", disk.c_str());
  }
  if (!args_.Has("--sync")) return 0;
  return Summarize(RunWorkers(true), true, files.size());
}

// After a run: one line per file that failed, with its reason, and a summary line; 1 when any
// file failed.
int CliApp::Summarize(int result, bool uploads, size_t queued) {
  size_t failed = 0;
  for (const FinishedTransfer& done : TransferProgress::Instance().Finished()) {
    if (done.ok || done.upload != uploads) continue;
    ++failed;
    fprintf(stderr, "velquor-cli: %s %s failed: %s\n", uploads ? "upload of" : "download of",
            done.name.c_str(), done.reason.c_str());
  }
  if (result == 0) {
    printf("%zu files %s, %zu failed\n", queued - std::min(queued, failed),
           uploads ? "uploaded" : "downloaded", failed);
  }
  return result != 0 ? result : failed > 0 ? 1 : 0;
}

// Why the catalog refused a change, as far as can be told from outside it.
std::string CliApp::CatalogProblem() {
  const std::string catalog = ProgramHome::Current().CatalogPath();
  if (access(catalog.c_str(), W_OK) != 0) return catalog + ": " + strerror(errno);
  const std::string folder = catalog.substr(0, catalog.rfind('/'));
  if (access(folder.c_str(), W_OK) != 0) return folder + ": " + strerror(errno);
  return "the catalog refused the change (the log says why)";
}

// A folder is rebuilt under the local folder with its whole remote path; an older copy there
// is moved aside to "<name>_old" first, as the window does.
bool CliApp::DownloadFolder(const std::string& remote, const std::string& local_folder) {
  const std::string target = local_folder + (remote == "\\" ? "" : DiskToLocal(remote));
  if (remote != "\\" && IsDirectory(target) && !MoveAside(target)) return false;
  FolderTree::Children children;
  engine_->ListFolder(remote == "\\" ? remote : remote + "\\", children);
  for (const auto& [name, entry] : children) {
    const std::string path = Child(remote, name);
    if (entry.kind == 2) {
      if (!DownloadFolder(path, local_folder)) return false;
      continue;
    }
    CreateDirectoryTree(target);
    if (!IsDirectory(target)) return Fail("cannot create " + target + ": " + strerror(errno)) == 0;
    if (engine_->DownloadFile(path, target) != 0)
      return Fail("cannot download " + path + ": " + CatalogProblem()) == 0;
    printf("queued %s\n", path.c_str());
    ++queued_;
  }
  return true;
}

// The older copy moves to the first free "<name>_old", "<name>_old2", ...; a copy that cannot
// move fails the download, and nothing is written over it.
bool CliApp::MoveAside(const std::string& target) {
  std::string aside, reason;
  if (::MoveAside(target, aside, reason)) return true;
  return Fail("cannot move " + target + " aside to " + aside + ": " + reason) == 0;
}

int CliApp::Get() {
  if (args_.args.size() < 2) return Usage("get needs REMOTE... LOCAL_FOLDER");
  std::string local = fs::absolute(args_.args.back()).lexically_normal().string();
  while (local.size() > 1 && local.back() == '/') local.pop_back();
  if (!OpenEngine()) return 1;
  std::vector<std::string> paths;
  for (size_t i = 0; i + 1 < args_.args.size(); ++i) {
    std::string path;
    if (!ToDiskPath(args_.args[i], path)) return Usage("bad remote path " + args_.args[i]);
    if (path != "\\" && !engine_->ItemExists(path)) return Fail("no remote item " + path);
    paths.push_back(path);
  }
  CreateDirectoryTree(local);
  if (!IsDirectory(local)) return Fail("cannot create " + local);
  for (const std::string& path : paths) {
    if (path == "\\" || engine_->GetItemKind(path) == 2) {
      if (!DownloadFolder(path, local)) return 1;
    } else if (engine_->DownloadFile(path, local) != 0) {
      return Fail("cannot download " + path + ": " + CatalogProblem());
    } else {
      printf("queued %s\n", path.c_str());
      ++queued_;
    }
  }
  if (!args_.Has("--sync")) return 0;
  return Summarize(RunWorkers(true), false, queued_);
}

int CliApp::Remove() {
  if (args_.args.empty()) return Usage("rm needs REMOTE...");
  if (!OpenEngine()) return 1;
  std::vector<std::string> paths;
  for (const std::string& remote : args_.args) {
    std::string path;
    if (!ToDiskPath(remote, path) || path == "\\") return Usage("cannot remove " + remote);
    if (!engine_->ItemExists(path)) return Fail("no remote item " + path);
    if (engine_->GetItemKind(path) == 2 && !args_.Has("-r"))
      return Fail(path + " is a folder: remove it and everything in it with rm -r");
    paths.push_back(path);
  }
  for (const std::string& path : paths) {
    bool ok =
        engine_->GetItemKind(path) == 2 ? engine_->DeleteFolder(path) : engine_->DeleteFile(path);
    if (!ok) return Fail("cannot remove " + path + ": " + CatalogProblem());
  }
  return 0;
}

int CliApp::Rename() {
  if (args_.args.size() != 2) return Usage("mv needs REMOTE NEW_NAME");
  std::string path;
  const std::string& name = args_.args[1];
  if (!ToDiskPath(args_.args[0], path) || path == "\\") return Usage("bad remote path");
  if (name.find('/') != std::string::npos) return Usage("NEW_NAME is a name, not a path");
  if (!OpenEngine()) return 1;
  if (!engine_->ItemExists(path)) return Fail("no remote item " + path);
  size_t slash = path.rfind('\\');
  std::string destination = path.substr(0, slash + 1) + name;
  if (engine_->ItemExists(destination)) return Fail(destination + " exists already");
  if (engine_->Move(path, destination) != 0)
    return Fail("cannot rename " + path + ": " + CatalogProblem());
  return 0;
}

int CliApp::Status() {
  std::vector<AccountInfo> accounts;
  CatalogStore(0, &notifier_).GetAccount(accounts);
  for (const AccountInfo& account : accounts) {
    if (!args_.account.empty() && account.user != args_.account) continue;
    CatalogStore store(account.id, &notifier_);
    std::vector<FileInfo> uploads, downloads;
    int pending = 0;
    store.GetUpTasks(uploads);
    store.GetDownTasks(downloads);
    store.GetUpFolderCount(pending);
    printf("%s: %zu upload parts, %zu download parts, %d folder-table changes pending\n",
           account.user.c_str(), uploads.size(), downloads.size(), pending);
    if (store.GetAccountState(CatalogStore::kAuthFailed, account.id) != 0)
      printf("%s: the server refused the password; transfers wait until it is changed with "
             "velquor-cli account password %s --password-stdin\n",
             account.user.c_str(), account.user.c_str());
  }
  return 0;
}

void CliApp::ReportQueued(const char* why) {
  CatalogStore store(account_.id, &notifier_);
  std::vector<FileInfo> uploads, downloads;
  store.GetUpTasks(uploads);
  store.GetDownTasks(downloads);
  fprintf(stderr, "velquor-cli: %s; %zu upload parts and %zu download parts left queued for the "
          "next sync\n", why, uploads.size(), downloads.size());
}

// Runs the two workers; with `until_idle` until nothing is left to do. A terminal shows a
// progress line per running transfer, anything else one line per finished part. SIGINT and
// SIGTERM stop the workers (within two seconds) and end with 130 or 143.
int CliApp::RunWorkers(bool until_idle) {
  long timeout = 0;
  if (!args_.Number("--timeout", 1, 86400 * 365, timeout)) return Usage(args_.error);
  if (!engine_ && !OpenEngine()) return 1;
  CatchStopSignals();
  if (!engine_->Start(account_)) return Fail(engine_->last_error());
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  auto start = std::chrono::steady_clock::now();
  uint64_t seen = 0;
  TransferProgress::Instance().PartsSince(UINT64_MAX, seen);
  NetError told = NetError::kNone;
  int result = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (terminal) {
      std::string status = TransferProgress::Instance().StatusText();
      for (char& c : status) c = c == '\r' || c == '\n' ? ' ' : c;
      printf("\r\033[K%s", status.c_str());
    } else {
      for (const FinishedTransfer& part : TransferProgress::Instance().PartsSince(seen, seen))
        printf("%s %s\n", part.upload ? "uploaded" : "downloaded", part.name.c_str());
    }
    fflush(stdout);
    const NetError problem = engine_->connection_error();
    if (problem != told && problem != NetError::kNone && !engine_->auth_failed()) {
      fprintf(stderr, "\nvelquor-cli: cannot reach the mailbox of %s: %s; retrying\n",
              account_.user.c_str(), NetErrorEnglish(problem));
    }
    told = problem;
    if (engine_->auth_failed()) {
      result = Fail("the server refused the password of " + account_.user +
                    "; change it with velquor-cli account password " + account_.user +
                    " --password-stdin");
      break;
    }
    if (until_idle && engine_->IsIdle()) break;
    if (caught_signal != 0) {
      result = 128 + caught_signal;
      break;
    }
    if (timeout > 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds(timeout)) {
      result = Fail("gave up after " + std::to_string(timeout) + " seconds");
      break;
    }
  }
  if (terminal) printf("\r\033[K");
  fflush(stdout);
  engine_->Stop();
  engine_->Join();
  if (result > 128) ReportQueued(caught_signal == SIGINT ? "interrupted" : "terminated");
  if (result == 1) ReportQueued("stopped");
  return result;
}

// Lists what waits: upload parts by remote path, download parts by target. `queue clear
// [REMOTE...]` drops the queued downloads (all, or those of the named files); an upload is
// cancelled by removing its file (rm).
int CliApp::Queue() {
  const bool clear = !args_.args.empty() && args_.args[0] == "clear";
  if (!args_.args.empty() && !clear) return Usage("queue takes nothing, or clear [REMOTE...]");
  if (!OpenEngine()) return 1;
  CatalogStore store(account_.id, &notifier_);
  std::vector<FileInfo> uploads, downloads;
  if (!store.GetUpTasks(uploads) || !store.GetDownTasks(downloads))
    return Fail("cannot read the queue: " + CatalogProblem());
  if (clear) {
    std::set<int> ids;
    for (size_t i = 1; i < args_.args.size(); ++i) {
      std::string path;
      FileInfo file;
      if (!ToDiskPath(args_.args[i], path) || !store.GetFileInfo(path, file))
        return Fail("no remote file " + args_.args[i]);
      ids.insert(file.file_id);
    }
    std::set<std::pair<int, std::string>> dropped;
    for (const FileInfo& task : downloads) {
      if (!ids.empty() && ids.count(task.file_id) == 0) continue;
      if (!dropped.insert({task.file_id, task.local_fn}).second) continue;
      if (!store.DropDownload(task.file_id, task.local_fn))
        return Fail("cannot drop the download of " + task.name + ": " + CatalogProblem());
    }
    printf("%zu downloads dropped\n", dropped.size());
    return 0;
  }
  std::map<std::string, int> up;
  for (const FileInfo& task : uploads) ++up[task.local_fn];
  std::map<std::pair<std::string, std::string>, int> down;
  for (const FileInfo& task : downloads) ++down[{task.name, task.local_fn}];
  for (const auto& [path, parts] : up) {
    std::string remote = path;
    std::replace(remote.begin(), remote.end(), '\\', '/');
    printf("upload    %s (%d parts)\n", remote.c_str(), parts);
  }
  for (const auto& [what, parts] : down)
    printf("download  %s -> %s (%d parts)\n", what.first.c_str(), what.second.c_str(), parts);
  if (up.empty() && down.empty()) printf("nothing queued\n");
  return 0;
}
