#include "mount/StagedWrites.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "app/Logger.h"
#include "catalog/Records.h"
#include "service/DiskEngine.h"

namespace {

// A file that could not be handed over is tried again after this long.
constexpr int64_t kRetryMs = 60 * 1000;
constexpr auto kTick = std::chrono::milliseconds(250);
// The second link to a handed file's bytes is its staged name with this ending (never one of
// a staged file's own names).
constexpr const char* kKeptEnding = ".handed";

// `path` is `from` or lies below it.
bool IsAtOrBelow(const std::string& path, const std::string& from) {
  return path == from || path.compare(0, from.size() + 1, from + "\\") == 0;
}

// The entries of `items` at or below `from`, taken out and keyed by where they are now.
template <class Value>
std::map<std::string, Value> TakeMoved(std::map<std::string, Value>& items, const std::string& from,
                                       const std::string& to) {
  std::map<std::string, Value> moved;
  for (auto entry = items.begin(); entry != items.end();) {
    if (IsAtOrBelow(entry->first, from)) {
      moved[to + entry->first.substr(from.size())] = entry->second;
      entry = items.erase(entry);
    } else {
      ++entry;
    }
  }
  return moved;
}

bool IsKeptLink(const std::string& path) {
  const size_t ending = strlen(kKeptEnding);
  return path.size() > ending && path.compare(path.size() - ending, ending, kKeptEnding) == 0;
}

}  // namespace

StagedWrites::StagedWrites(DiskEngine& disk, const std::string& journal)
    : disk_(disk), journal_(journal) {}

StagedWrites::~StagedWrites() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  woken_.notify_all();
  if (thread_.joinable()) {
    disk_.RemoveObserver(this);
    thread_.join();
  }
  FlushAll();
}

int64_t StagedWrites::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void StagedWrites::Start() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ReadJournal();
    // An earlier run's uploads may have ended since: what failed is in the folder from the
    // start.
    if (!kept_.empty()) Settle();
  }
  disk_.AddObserver(this);
  thread_ = std::thread([this] { Run(); });
}

// Uploads that went well are settled at most once a tick, however many end.
void StagedWrites::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    if (ended_) {
      AwaitHandOver(guard);
      Settle();
    }
    woken_.wait_for(guard, kTick, [this] { return stop_; });
    if (!stop_) HandOver(guard, false);
  }
}

// A failed upload is settled at once, so that whoever hears of it after this finds the file
// here again; while a file is being handed over (the disk between dropping the file it
// replaces and taking it), on the mount's own thread once that is done.
void StagedWrites::FileEnded(const FinishedTransfer& file) {
  if (!file.upload) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (kept_.empty()) return;
  if (file.ok && DropStored(file.file_id)) return;
  if (!file.ok && handing_ == nullptr)
    Settle();
  else
    ended_ = true;
}

// The journal forgets the link at its next writing; a link gone is passed over when read.
bool StagedWrites::DropStored(int file_id) {
  if (file_id == 0) return false;
  for (auto found = kept_.begin(); found != kept_.end(); ++found) {
    if (found->second.file_id != file_id) continue;
    unlink(found->second.link.c_str());
    kept_.erase(found);
    return true;
  }
  return false;
}

void StagedWrites::Idle() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!kept_.empty()) ended_ = true;
}

void StagedWrites::Settle() {
  ended_ = false;
  const size_t kept = kept_.size();
  for (auto found = kept_.begin(); found != kept_.end();) {
    FileEntry entry;
    const bool held = disk_.GetItem(found->first, entry);
    if (held && entry.state != kPartStored) {  // still uploading
      ++found;
      continue;
    }
    // Held by the disk now, or written again meanwhile (the newer bytes stand for the file).
    if (held || files_.count(found->first) != 0) {
      unlink(found->second.link.c_str());
      found = kept_.erase(found);
    } else if (Restage(found->first, found->second.link)) {
      found = kept_.erase(found);
    } else {
      ++found;
    }
  }
  if (kept_.size() != kept) WriteJournal();
}

bool StagedWrites::Restage(const std::string& path, const std::string& link) {
  auto file = std::make_shared<File>();
  file->path = path;
  file->staged = disk_.NewStagingPath();
  file->changed = file->listed = true;
  file->due = NowMs() + kRetryMs;
  if (rename(link.c_str(), file->staged.c_str()) != 0) {
    VLOG(LOG_ERROR, "%s written through the mount was not stored; its bytes stay in %s (%s)",
         path.c_str(), link.c_str(), strerror(errno));
    return false;
  }
  VLOG(LOG_ERROR,
       "%s written through the mount was not stored (its upload failed): it waits here again "
       "and is handed over once more",
       path.c_str());
  files_[path] = file;
  return true;
}

void StagedWrites::ForgetKept(const std::string& path) {
  auto found = kept_.find(path);
  if (found == kept_.end()) return;
  unlink(found->second.link.c_str());
  kept_.erase(found);
}

// A file still open is handed over as it stands: the kernel may end the mount before it
// tells of the last close.
std::vector<std::string> StagedWrites::FlushAll() {
  std::unique_lock<std::mutex> guard(lock_);
  for (auto& [path, file] : files_) {
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    file->opens = 0;
    if (file->changed && file->due == 0) file->due = NowMs();
  }
  HandOver(guard, true);
  std::vector<std::string> left;
  for (const auto& [path, file] : files_)
    if (file->changed) left.push_back(path);
  return left;
}

void StagedWrites::HandOver(std::unique_lock<std::mutex>& guard, bool all) {
  const int64_t now = NowMs();
  std::vector<Handle> due;
  for (const auto& [path, file] : files_)
    if (file->opens == 0 && file->due > 0 && (all || file->due <= now)) due.push_back(file);
  if (due.empty()) return;
  for (const Handle& file : due) {
    handing_ = file.get();
    guard.unlock();
    Kept kept;
    const bool handed = Commit(*file, kept);
    guard.lock();
    if (handed && !kept.link.empty()) {
      ForgetKept(file->path);
      kept_[file->path] = kept;
    }
    handing_ = nullptr;
    handed_.notify_all();
    auto entry = files_.find(file->path);
    const bool still = entry != files_.end() && entry->second == file && file->opens == 0;
    file->handed = handed;
    if (handed && still) files_.erase(entry);
    if (!handed) file->due = now + kRetryMs;
  }
  WriteJournal();
}

void StagedWrites::AwaitHandOver(std::unique_lock<std::mutex>& guard) {
  handed_.wait(guard, [this] { return handing_ == nullptr; });
}

// The file it replaces goes to the trash first: the disk holds one file of a name.
bool StagedWrites::Commit(const File& file, Kept& kept) {
  kept.link = file.staged + kKeptEnding;
  unlink(kept.link.c_str());  // one a run that was killed here left
  if (link(file.staged.c_str(), kept.link.c_str()) != 0) {
    VLOG(LOG_WARNING, "%s: no second link to its bytes (%s) while it uploads", file.path.c_str(),
         strerror(errno));
    kept.link.clear();
  }
  const int kind = disk_.GetItemKind(file.path);
  const bool handed = kind != 2 && (kind != 1 || disk_.DeleteFile(file.path)) &&
                      disk_.AddFile(file.path, file.staged);
  if (handed) kept.file_id = disk_.FileIdOf(file.path);
  if (!handed && !kept.link.empty()) {
    unlink(kept.link.c_str());
    kept.link.clear();
  }
  if (!handed)
    VLOG(LOG_ERROR,
         "%s written through the mount is not queued for upload yet (%s): it waits in %s",
         file.path.c_str(), kind == 2 ? "a folder has its name" : "the disk refused it",
         file.staged.c_str());
  return handed;
}

StagedWrites::Handle StagedWrites::Create(const std::string& path) {
  return Stage(path, true, nullptr);
}

StagedWrites::Handle StagedWrites::Stage(const std::string& path, bool empty,
                                         const std::function<bool(int fd)>& copy) {
  auto file = std::make_shared<File>();
  file->path = path;
  file->staged = disk_.NewStagingPath();
  file->fd = open(file->staged.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file->fd < 0) return nullptr;
  if (!empty && !copy(file->fd)) {
    const int error = errno != 0 ? errno : EIO;
    close(file->fd);
    unlink(file->staged.c_str());
    errno = error;
    return nullptr;
  }
  file->opens = 1;
  file->changed = empty;
  std::unique_lock<std::mutex> guard(lock_);
  AwaitHandOver(guard);
  const bool replaced = Put(file);
  // Listed once closed (whole, as far as its writer goes): until then a run that ends leaves
  // no half-written file to hand over.
  if (replaced) WriteJournal();
  return file;
}

bool StagedWrites::Put(const Handle& file) {
  auto old = files_.find(file->path);
  const bool replaced = old != files_.end();
  if (replaced && old->second->opens == 0) unlink(old->second->staged.c_str());
  files_[file->path] = file;
  return replaced;
}

void StagedWrites::Adopt(const std::string& path, const std::string& staged) {
  auto file = std::make_shared<File>();
  file->path = path;
  file->staged = staged;
  file->changed = true;
  file->due = NowMs() + kQuietMs;
  std::unique_lock<std::mutex> guard(lock_);
  AwaitHandOver(guard);
  Put(file);
  AppendJournal(*file);
}

StagedWrites::Handle StagedWrites::Reopen(const std::string& path) {
  std::unique_lock<std::mutex> guard(lock_);
  AwaitHandOver(guard);
  auto found = files_.find(path);
  if (found == files_.end()) return nullptr;
  File& file = *found->second;
  if (file.fd < 0) file.fd = open(file.staged.c_str(), O_RDWR | O_CLOEXEC);
  if (file.fd < 0) return nullptr;
  ++file.opens;
  file.due = 0;
  return found->second;
}

void StagedWrites::Flushed(const Handle& file) {
  std::lock_guard<std::mutex> guard(lock_);
  auto entry = files_.find(file->path);
  if (file->changed && !file->listed && entry != files_.end() && entry->second == file)
    AppendJournal(*file);
}

void StagedWrites::Close(const Handle& file) {
  std::lock_guard<std::mutex> guard(lock_);
  if (--file->opens > 0 || file->handed) return;
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
  auto entry = files_.find(file->path);
  if (entry == files_.end() || entry->second != file) {
    unlink(file->staged.c_str());  // dropped or replaced while it was open
    return;
  }
  if (file->changed) {
    file->due = NowMs() + kQuietMs;
    if (!file->listed) AppendJournal(*file);
    return;
  }
  // Opened for writing and left as it was: nothing to hand over.
  unlink(file->staged.c_str());
  files_.erase(entry);
  WriteJournal();
}

StagedWrites::Handle StagedWrites::Find(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = files_.find(path);
  return found == files_.end() ? nullptr : found->second;
}

std::map<std::string, StagedWrites::Handle> StagedWrites::In(const std::string& full_name) {
  std::lock_guard<std::mutex> guard(lock_);
  std::map<std::string, Handle> in;
  for (const auto& [path, file] : files_) {
    const size_t slash = path.rfind('\\');
    if (path.compare(0, slash + 1, full_name) == 0 && slash + 1 == full_name.size())
      in[path.substr(slash + 1)] = file;
  }
  return in;
}

bool StagedWrites::Any(const std::string& prefix) {
  std::lock_guard<std::mutex> guard(lock_);
  auto next = files_.lower_bound(prefix);
  return next != files_.end() && next->first.compare(0, prefix.size(), prefix) == 0;
}

void StagedWrites::Drop(const std::string& path) {
  std::unique_lock<std::mutex> guard(lock_);
  AwaitHandOver(guard);
  ForgetKept(path);
  auto found = files_.find(path);
  if (found != files_.end()) {
    if (found->second->opens == 0) unlink(found->second->staged.c_str());
    files_.erase(found);
  }
  WriteJournal();
}

void StagedWrites::Rename(const std::string& from, const std::string& to) {
  std::unique_lock<std::mutex> guard(lock_);
  AwaitHandOver(guard);
  for (auto& [path, file] : TakeMoved(files_, from, to)) {
    file->path = path;
    Put(file);
  }
  for (auto& [path, kept] : TakeMoved(kept_, from, to)) {
    ForgetKept(path);
    kept_[path] = kept;
  }
  WriteJournal();
}

void StagedWrites::Touch(const Handle& file) {
  std::unique_lock<std::mutex> guard(lock_);
  AwaitHandOver(guard);
  file->changed = true;
  if (file->opens == 0) file->due = NowMs() + kQuietMs;
}

// One line a file: the staged file, a tab, the disk path (neither holds a tab or a line end).
// Written whole when files leave it; a closed file is added at its end.
void StagedWrites::WriteJournal() {
  const std::string temp = journal_ + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const auto& [path, file] : files_)
      if (file->listed) out << file->staged << '\t' << path << '\n';
    for (const auto& [path, kept] : kept_) out << kept.link << '\t' << path << '\n';
    if (!out.flush()) {
      VLOG(LOG_ERROR, "the list of files written through the mount cannot be kept in %s",
           journal_.c_str());
      return;
    }
  }
  if (rename(temp.c_str(), journal_.c_str()) != 0)
    VLOG(LOG_ERROR, "the list of files written through the mount cannot be kept in %s",
         journal_.c_str());
}

void StagedWrites::AppendJournal(File& file) {
  file.listed = true;
  std::ofstream out(journal_, std::ios::app);
  out << file.staged << '\t' << file.path << '\n';
  if (!out.flush())
    VLOG(LOG_ERROR, "the list of files written through the mount cannot be kept in %s",
         journal_.c_str());
}

// A later line of a path stands for it (appended when it was closed again).
void StagedWrites::ReadJournal() {
  std::ifstream in(journal_);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    struct stat info {};
    if (IsKeptLink(line.substr(0, tab))) {
      if (stat(line.substr(0, tab).c_str(), &info) == 0)
        kept_[line.substr(tab + 1)] = Kept{line.substr(0, tab)};
      continue;
    }
    auto file = std::make_shared<File>();
    file->staged = line.substr(0, tab);
    file->path = line.substr(tab + 1);
    file->changed = true;
    file->listed = true;
    file->due = NowMs();
    if (stat(file->staged.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      files_[file->path] = file;
    else
      VLOG(LOG_ERROR, "%s written through an earlier mount is lost: its bytes (%s) are gone",
           file->path.c_str(), file->staged.c_str());
  }
}
