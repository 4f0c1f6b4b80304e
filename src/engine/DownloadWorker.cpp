#include "engine/DownloadWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "app/FileDescriptor.h"
#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogBatch.h"
#include "catalog/CatalogStore.h"
#include "engine/ConnectionPool.h"
#include "engine/EngineContext.h"
#include "engine/PartFetch.h"
#include "engine/RemoteInput.h"
#include "message/EmlReader.h"
#include "message/EmlWriter.h"
#include "message/Md5Digest.h"
#include "service/TransferProgress.h"

// A working file an earlier version named after the target is still taken up.
std::string DownloadWorker::WorkingPath(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string earlier = dir + "." + target.substr(slash + 1) + ".tmp";
  struct stat info {};
  if (lstat(earlier.c_str(), &info) == 0) return earlier;
  Md5Digest digest;
  digest.Update(target);
  return dir + ".velquor-" + digest.Text().substr(0, 16) + ".part";
}

namespace {

std::string SystemError(const std::string& path) { return path + ": " + strerror(errno); }

// The working file, opened without ever following a link: the one earlier parts of this
// download wrote, or a new one made exclusively. A link planted at its name is removed (its
// target is never touched); anything but a plain file with a single name is refused.
// Parts written in parallel may race to make it: the loser opens the winner's.
int OpenWorking(const std::string& working, std::string& reason) {
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = open(working.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) unlink(working.c_str());
    if (fd < 0 && (errno == ENOENT || errno == ELOOP))
      fd = open(working.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    reason = SystemError(working);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
    close(fd);
    reason = working + ": not a plain file of its own";
    return -1;
  }
  return fd;
}

}  // namespace

DownloadWorker::DownloadWorker(EngineContext& context, ConnectionPool& pool)
    : context_(context), pool_(pool), scan_(context, client_) {
  client_.connection().running = &context_.running;
}

void DownloadWorker::Step() {
  pool_.CloseIdle();
  if (context_.auth_failed) return;
  if (context_.tree.Empty()) context_.RefreshTree();
  if (scan_.Due()) scan_.Run();
  ServeQueue();
}

void DownloadWorker::ServeQueue() {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  std::vector<FileInfo> tasks, unique;
  if (!store.GetDownTasks(tasks)) return;
  std::set<PartKey> served;  // a part queued twice for one target is written once
  {
    std::lock_guard<std::mutex> guard(lock_);
    failed_.clear();
    left_.clear();
    for (FileInfo& task : tasks) {
      if (!served.insert(PartKey{task.file_id, task.part, task.local_path}).second) continue;
      left_[DownloadKey{task.file_id, task.local_path}] += task.size;
      unique.push_back(task);
    }
  }
  work_left_ = !unique.empty();
  const std::vector<std::vector<FileInfo>> batches = pool_.Batches(
      unique, [](const FileInfo& part) { return part.size <= ConnectionPool::kBatchPartBytes; });
  pool_.Run(batches.size(), [&](size_t i, ImapClient& client) {
    if (batches[i].size() == 1)
      ServeTask(batches[i].front(), client);
    else
      ServeBatch(batches[i], client);
    return context_.running && !context_.auth_failed;
  });
}

int64_t DownloadWorker::WrittenBytes(const FileInfo& part) {
  std::lock_guard<std::mutex> guard(lock_);
  auto left = left_.find(DownloadKey{part.file_id, part.local_path});
  return left == left_.end() ? 0 : part.total_size - left->second;
}

bool DownloadWorker::Ready(FileInfo& task, CatalogStore& store) {
  if (context_.BudgetSpent(false)) return false;  // the part waits for the next day
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (failed_.count(DownloadKey{task.file_id, task.local_path}) != 0) return false;
    if (!tries_[PartKey{task.file_id, task.part, task.local_path}].backoff.Ready(
            context_.SteadyNow()))
      return false;
  }
  // The part row holds the UID the catalog knows now (learnt after the download was asked
  // for, or learnt anew after the mailbox was renumbered).
  return store.GetPartUid(task.file_id, task.part, task.uid) && !task.uid.empty();
}

void DownloadWorker::ServeTask(FileInfo task, ImapClient& client) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  if (!Ready(task, store) || !context_.EnsureTransferSession(client) ||
      !context_.TakeBudget(false, task.size))
    return;
  FetchAlone(store, task, client);
}

void DownloadWorker::FetchAlone(CatalogStore& store, const FileInfo& task, ImapClient& client) {
  Write(store, task, [&](int fd, std::string& reason) {
    return PartFetch::Run(client, task, task.file_id, fd, context_.running, reason,
                          context_.cipher.get());
  });
}

// Small parts in one FETCH: one round trip for all of them. A part the answer leaves out
// (gone, larger than a small part can be, or the session failed) is fetched alone, which
// gives it its own outcome.
void DownloadWorker::ServeBatch(std::vector<FileInfo> tasks, ImapClient& client) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  std::vector<FileInfo> ready;
  std::vector<std::string> uids;
  for (FileInfo& task : tasks) {
    if (!Ready(task, store)) continue;
    ready.push_back(task);
    uids.push_back(task.uid);
  }
  if (ready.empty() || !context_.EnsureTransferSession(client)) return;
  long long bytes = 0;
  for (const FileInfo& task : ready) bytes += task.size;
  if (!context_.TakeBudget(false, bytes)) {
    // Not all of them fit in what is left today: those that do go one by one.
    for (const FileInfo& task : ready)
      if (context_.running) ServeTask(task, client);
    return;
  }
  std::map<std::string, std::string> messages;
  if (!client.FetchMessages(uids, kBatchMessageBytes, messages)) client.Close();
  for (const FileInfo& task : ready) {
    auto message = messages.find(task.uid);
    if (message == messages.end()) {
      if (context_.running && context_.EnsureTransferSession(client))
        FetchAlone(store, task, client);
      continue;
    }
    Write(store, task, [&](int fd, std::string& reason) {
      return PartFetch::Take(message->second, task, task.file_id, fd, reason,
                             context_.cipher.get());
    });
  }
}

void DownloadWorker::Write(CatalogStore& store, const FileInfo& task, const Fetch& fetch) {
  TransferProgress& progress = *context_.progress;
  progress.BeginDownload(task.name, static_cast<uint32_t>(task.size),
                         static_cast<uint32_t>(task.size), RemotePath(task), task.part,
                         task.total_part);
  progress.SetFile(false, context_.account.user, task.file_id, task.total_size, WrittenBytes(task),
                   task.local_path);
  std::string reason;
  Outcome outcome = DownloadPart(task, fetch, reason);
  progress.EndDownload();
  Settle(store, task, outcome, reason);
}

// The worker lock covers the tries and counts only: the catalog's bookkeeping and the digest
// of a finished file are done outside it, so parallel parts never wait for one another's.
void DownloadWorker::Settle(CatalogStore& store, const FileInfo& task, Outcome outcome,
                            const std::string& reason) {
  const PartKey key{task.file_id, task.part, task.local_path};
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (failed_.count(DownloadKey{task.file_id, task.local_path}) != 0) {
      // Another part failed the download meanwhile; this one may have made the working file anew.
      unlink(WorkingPath(task.local_path).c_str());
      return;
    }
    PartTries& tries = tries_[key];
    // Stopped, or the server asked for a pause: not a failure of the part.
    if (outcome == Outcome::kRetry && (!context_.running || context_.Paused())) return;
    if (outcome == Outcome::kRetry && ++tries.failures < kMaxPartFailures) {
      tries.backoff.Fail(context_.SteadyNow());
      VLOG(LOG_ERROR, "part %d of %s failed (%d times): %s", task.part, task.local_path.c_str(),
           tries.failures, reason.c_str());
      return;
    }
    tries_.erase(key);
  }
  if (outcome != Outcome::kWritten) {
    // No row left, this part's own included: the download was cancelled while the part moved.
    if (store.IsDownloadDone(task)) {
      unlink(WorkingPath(task.local_path).c_str());
      return;
    }
    return FailDownload(store, task, reason);
  }
  Finishing finishing;
  switch (FinishPart(store, task, finishing)) {
    case PartEnd::kCancelled:
      unlink(WorkingPath(task.local_path).c_str());
      return;
    case PartEnd::kNotRecorded:
      return;  // the part is fetched again
    case PartEnd::kMore:
    case PartEnd::kLast:
      break;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    left_[DownloadKey{task.file_id, task.local_path}] -= task.size;
  }
  context_.PartMoved(FinishedTransfer{task.name, task.size, context_.Now(), false, true, "",
                                      RemotePath(task), task.file_id, task.part});
  if (finishing.last) FinishDownload(store, task, finishing);
}

// The part leaves the queue, and what finishing its download needs is read with it: one
// transaction a part.
DownloadWorker::PartEnd DownloadWorker::FinishPart(CatalogStore& store, const FileInfo& task,
                                                   Finishing& finishing) {
  CatalogBatch batch(store);
  if (store.IsDownloadDone(task)) return PartEnd::kCancelled;
  if (!store.FinishDownloadPart(task)) return PartEnd::kNotRecorded;
  finishing.last = store.IsDownloadDone(task);
  if (finishing.last)
    finishing.read = store.GetMissingPart(task.file_id, task.total_part, finishing.missing) &&
                     store.MayReplace(task.file_id, task.local_path, finishing.replace);
  if (finishing.last) finishing.stored_time = store.GetStoredTime(task.file_id, task.md5);
  if (!batch.Commit()) return PartEnd::kNotRecorded;
  return finishing.last ? PartEnd::kLast : PartEnd::kMore;
}

bool DownloadWorker::WaitInIdle(const std::function<bool()>& woken) {
  if (work_left_ || scan_.Due() || !client_.IsConnected() || !client_.HasCapability("IDLE"))
    return false;
  const unsigned long local = context_.local_changes;
  const unsigned long mailbox = context_.mailbox_changes;
  auto keep_waiting = [&] {
    pool_.CloseIdle();
    return context_.running && !woken() && context_.local_changes == local &&
           context_.mailbox_changes == mailbox;
  };
  bool changed = false;
  if (client_.Idle(kIdleMs, keep_waiting, changed)) {
    if (changed) scan_.NoteRemoteChange();
    return true;
  }
  if (client_.IsConnected()) client_.Close();  // the server refused IDLE or broke it off
  return false;
}

DownloadWorker::Outcome DownloadWorker::DownloadPart(const FileInfo& part, const Fetch& fetch,
                                                     std::string& reason) {
  size_t slash = part.local_path.rfind('/');
  if (!RemoteInput::IsSafePart(part) || slash == std::string::npos ||
      !RemoteInput::IsSafeLocalName(part.local_path.substr(slash + 1))) {
    reason = "the part's description in the catalog cannot be used";
    VLOG(LOG_ERROR, "download of %s refused: part %d of %d, %lld of %lld bytes",
         part.local_path.c_str(), part.part, part.total_part, static_cast<long long>(part.size),
         static_cast<long long>(part.total_size));
    return Outcome::kFails;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (refused_messages_.count(part.uid) != 0) {
      reason = "the part's message is larger than it declares";
      return Outcome::kFails;
    }
  }
  const std::string folder = part.local_path.substr(0, slash);
  if (!CreateDirectoryTree(folder) && !IsDirectory(folder)) {
    reason = SystemError(folder);
    return Outcome::kFails;
  }
  const std::string working = WorkingPath(part.local_path);
  FileDescriptor fd(OpenWorking(working, reason));
  if (fd.get() < 0) return Outcome::kFails;
  if (ftruncate(fd.get(), part.total_size) != 0) {
    reason = SystemError(working);
    return Outcome::kFails;
  }
  Outcome fetched = Judge(part, fetch(fd.get(), reason), reason);
  if (fetched == Outcome::kWritten && !fd.Close()) {
    reason = SystemError(working);
    return Outcome::kFails;
  }
  return fetched;
}

DownloadWorker::Outcome DownloadWorker::Judge(const FileInfo& part, PartFetch::Outcome fetched,
                                              std::string& reason) {
  switch (fetched) {
    case PartFetch::Outcome::kWritten:
      return Outcome::kWritten;
    case PartFetch::Outcome::kRetry:
      return Outcome::kRetry;
    case PartFetch::Outcome::kWriteFailed:
      reason = WorkingPath(part.local_path) + ": " + reason;
      return Outcome::kFails;
    case PartFetch::Outcome::kTooLarge:
    case PartFetch::Outcome::kRefused:
      break;
  }
  std::lock_guard<std::mutex> guard(lock_);
  refused_messages_.insert(part.uid);
  return Outcome::kFails;
}

std::string DownloadWorker::RemotePath(const FileInfo& part) { return DiskToLocal(part.path); }

void DownloadWorker::FinishDownload(CatalogStore& store, const FileInfo& part,
                                    const Finishing& finishing) {
  const std::string working = WorkingPath(part.local_path);
  if (!finishing.read) return FailDownload(store, part, "the catalog could not be read");
  // A part whose message went from the mailbox left the queue with it: the file has a hole.
  if (finishing.missing > 0)
    return FailDownload(store, part, PartFetch::Gone(finishing.missing, part.total_part));
  int64_t size = -1, time = 0;
  std::string md5;
  EmlWriter::GetFileDigest(working, size, time, md5);
  if (context_.StoredDigest(md5) != part.md5 || size != part.total_size)
    return FailDownload(store, part, "the downloaded bytes do not match the file's digest");
  // The file gets the time it was stored with, as every installation lists it; a file system
  // that cannot set it still gets the bytes.
  const int64_t stored = finishing.stored_time;
  if (stored > 0) {
    const struct timespec times[2] = {{stored, 0}, {stored, 0}};
    utimensat(AT_FDCWD, working.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // Renamed into place in one step (a link at the target's name is replaced, not followed), over
  // a file there only when the user asked for that; not forced to disk, as downloads never
  // are: the mailbox keeps the data.
  if (!Install(working, part.local_path, finishing.replace)) {
    if (errno != EEXIST) return FailDownload(store, part, SystemError(part.local_path));
    return FailDownload(store, part,
                        "kept " + part.local_path +
                            ", which appeared after the download was asked for (--force "
                            "replaces it)");
  }
  DropDownload(store, part);
  context_.FileEnded(FinishedTransfer{part.name, part.total_size, context_.Now(), false, true, "",
                                      RemotePath(part), part.file_id});
}

bool DownloadWorker::Install(const std::string& working, const std::string& target, bool replace) {
  if (replace) return rename(working.c_str(), target.c_str()) == 0;
  if (renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a second name made only where there is none.
  if (link(working.c_str(), target.c_str()) != 0) return false;
  unlink(working.c_str());
  return true;
}

void DownloadWorker::DropDownload(CatalogStore& store, const FileInfo& part) {
  if (!store.DropDownload(part.file_id, part.local_path))
    VLOG(LOG_ERROR, "the download of %s stays queued: %s", part.local_path.c_str(),
         store.last_error().c_str());
}

void DownloadWorker::FailDownload(CatalogStore& store, const FileInfo& part,
                                  const std::string& reason) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Parts of one download end in parallel: the first failure is the one told.
    if (!failed_.insert(DownloadKey{part.file_id, part.local_path}).second) return;
    for (auto it = tries_.begin(); it != tries_.end();) {
      bool same =
          std::get<0>(it->first) == part.file_id && std::get<2>(it->first) == part.local_path;
      it = same ? tries_.erase(it) : std::next(it);
    }
  }
  VLOG(LOG_ERROR, "download of %s failed: %s", part.local_path.c_str(), reason.c_str());
  DropDownload(store, part);
  unlink(WorkingPath(part.local_path).c_str());  // removes a name, never what a link points to
  context_.FileEnded(FinishedTransfer{part.name, part.total_size, context_.Now(), false, false,
                                      reason, RemotePath(part), part.file_id});
}
