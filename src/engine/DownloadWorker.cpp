#include "engine/DownloadWorker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/EngineContext.h"
#include "engine/RemoteInput.h"
#include "engine/TransferProgress.h"
#include "message/EmlReader.h"
#include "message/EmlWriter.h"

namespace {

// The hidden working file beside the target that the parts are written into.
std::string WorkingPath(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  return dir + "." + target.substr(slash + 1) + ".tmp";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_;
};

std::string SystemError(const std::string& path) { return path + ": " + strerror(errno); }

// The working file, opened without ever following a link: the one earlier parts of this
// download wrote, or a new one made exclusively. A link planted at its name is removed (its
// target is never touched); anything but a plain file with a single name is refused.
int OpenWorking(const std::string& working, std::string& reason) {
  int fd = open(working.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) unlink(working.c_str());
  if (fd < 0 && (errno == ENOENT || errno == ELOOP))
    fd = open(working.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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

bool WriteAt(int fd, const std::string& bytes, long long offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done,
                       static_cast<off_t>(offset + static_cast<long long>(done)));
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

DownloadWorker::DownloadWorker(EngineContext& context)
    : context_(context), scan_(context, client_) {
  client_.on_downloaded = [](unsigned n) { TransferProgress::Instance().AddDownloaded(n); };
  client_.connection().running = &context_.running;
}

void DownloadWorker::Step() {
  if (context_.auth_failed) return;
  if (context_.tree.Empty()) context_.RefreshTree();
  if (scan_.Due()) scan_.Run();
  ServeQueue();
}

void DownloadWorker::ServeQueue() {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  std::vector<FileInfo> tasks;
  store.GetDownTasks(tasks);
  work_left_ = false;
  std::set<PartKey> served;  // a part queued twice for one target is written once
  std::set<std::pair<int, std::string>> failed;  // downloads that failed in this pass
  for (FileInfo& task : tasks) {
    if (!context_.running) return;
    if (!served.insert(PartKey{task.file_id, task.part, task.local_fn}).second) continue;
    if (failed.count({task.file_id, task.local_fn}) != 0) continue;
    work_left_ = true;
    if (!ServeTask(store, task)) failed.insert({task.file_id, task.local_fn});
    if (!client_.IsConnected() && context_.auth_failed) return;
  }
}

bool DownloadWorker::ServeTask(CatalogStore& store, FileInfo& task) {
  PartTries& tries = tries_[PartKey{task.file_id, task.part, task.local_fn}];
  if (!tries.backoff.Ready()) return true;
  // The part row holds the UID the catalog knows now (learnt after the download was asked
  // for, or learnt anew after the mailbox was renumbered).
  store.GetPartMailId(task.file_id, task.part, task.mail_id);
  if (task.mail_id.empty() || !context_.EnsureMailbox(client_)) return true;
  TransferProgress::Instance().BeginDownload(EngineContext::PartDisplayName(task),
                                             static_cast<uint32_t>(task.size),
                                             static_cast<uint32_t>(task.size),
                                             RemotePath(store, task));
  TransferProgress::Instance().SetFile(false, context_.account.user, task.file_id,
                                       task.total_size,
                                       EmlWriter(task).PartOffset(), task.local_fn);
  std::string reason;
  Outcome outcome = DownloadPart(task, reason);
  TransferProgress::Instance().EndDownload();
  if (outcome == Outcome::kRetry && !context_.running) return true;  // stopped, not failed
  if (outcome == Outcome::kRetry && ++tries.failures < kMaxPartFailures) {
    tries.backoff.Fail();
    VLOG(LOG_ERROR, "part %d of %s failed (%d times): %s", task.part, task.local_fn.c_str(),
         tries.failures, reason.c_str());
    return true;
  }
  tries_.erase(PartKey{task.file_id, task.part, task.local_fn});
  if (outcome != Outcome::kWritten) {
    FailDownload(store, task, reason);
    return false;
  }
  store.FinishDownloadPart(task);
  TransferProgress::Instance().RecordPart(FinishedTransfer{EngineContext::PartDisplayName(task),
                                                           task.size, std::time(nullptr), false,
                                                           true, "", RemotePath(store, task)});
  if (store.IsDownloadDone(task)) FinishDownload(store, task);
  return true;
}

bool DownloadWorker::WaitInIdle(const std::function<bool()>& woken) {
  if (work_left_ || scan_.Due() || !client_.IsConnected() || !client_.HasCapability("IDLE"))
    return false;
  const unsigned long local = context_.local_changes;
  const unsigned long mailbox = context_.mailbox_changes;
  auto keep_waiting = [&] {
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

DownloadWorker::Outcome DownloadWorker::DownloadPart(const FileInfo& part, std::string& reason) {
  size_t slash = part.local_fn.rfind('/');
  if (!RemoteInput::IsSafePart(part) || slash == std::string::npos ||
      !RemoteInput::IsSafeName(part.local_fn.substr(slash + 1))) {
    reason = "the part's description in the catalog cannot be used";
    VLOG(LOG_ERROR, "download of %s refused: part %d of %d, %d of %d bytes", part.local_fn.c_str(),
         part.part, part.total_part, part.size, part.total_size);
    return Outcome::kFails;
  }
  std::string bytes;
  Outcome fetched = FetchPart(part, bytes, reason);
  if (fetched != Outcome::kWritten) return fetched;
  // The folder is made only now that a part is there to be written into it.
  const std::string folder = part.local_fn.substr(0, slash);
  if (!CreateDirectoryTree(folder) && !IsDirectory(folder)) {
    reason = SystemError(folder);
    return Outcome::kFails;
  }
  return WritePart(part, bytes, reason);
}

// The message is decoded as it arrives, never held whole, and abandoned the moment it holds
// more than the part's declared size.
DownloadWorker::Outcome DownloadWorker::FetchPart(const FileInfo& part, std::string& bytes,
                                                  std::string& reason) {
  if (refused_messages_.count(part.mail_id) != 0) {
    reason = "the part's message is larger than it declares";
    return Outcome::kFails;
  }
  EmlReader reader;
  reader.reserve_hint = static_cast<size_t>(part.size);
  reader.attachment_limit = static_cast<size_t>(part.size);
  reader.header_limit = ImapClient::kMaxMemoryLiteral;
  auto feed = [&reader](std::string_view line) {
    reader.FeedLine(line);
    return !reader.over_limit();
  };
  bool fetched = client_.FetchMessageLines(part.mail_id, feed, context_.running);
  if (reader.over_limit()) {
    client_.Close();  // the rest of the message is still coming
    refused_messages_.insert(part.mail_id);
    reason = "the part's message is larger than it declares";
    return Outcome::kFails;
  }
  if (!fetched) {
    client_.Close();  // a fetch that stopped midway leaves the session unusable
    reason = std::string("the message could not be fetched: ") + NetErrorEnglish(client_.error());
    return Outcome::kRetry;
  }
  reader.End();
  // The message must be this part of this file: a UID that names another message (the
  // mailbox renumbered under a stale catalog) never writes into the file.
  FileInfo meta;
  if (!reader.GetMeta(meta) || meta.file_id != part.file_id || meta.part != part.part ||
      meta.md5 != part.md5) {
    reason = "message " + part.mail_id + " is not this part";
    return Outcome::kRetry;
  }
  if (reader.Attachments().empty() ||
      reader.Attachments().begin()->second.size() != static_cast<size_t>(part.size)) {
    reason = "the part's message does not hold the part's bytes";
    return Outcome::kRetry;
  }
  bytes = reader.TakeFirstAttachment();
  return Outcome::kWritten;
}

DownloadWorker::Outcome DownloadWorker::WritePart(const FileInfo& part, const std::string& bytes,
                                                  std::string& reason) {
  const std::string working = WorkingPath(part.local_fn);
  Descriptor fd(OpenWorking(working, reason));
  if (fd.get() < 0) return Outcome::kFails;
  if (ftruncate(fd.get(), part.total_size) != 0 ||
      !WriteAt(fd.get(), bytes, RemoteInput::PartOffset(part)) || !fd.Close()) {
    reason = SystemError(working);
    return Outcome::kFails;
  }
  return Outcome::kWritten;
}

std::string DownloadWorker::RemotePath(CatalogStore& store, const FileInfo& part) {
  std::string folder;  // ends with a backslash
  if (!store.BuildFullName(part.folder_id, folder)) folder = "\\";
  return DiskToLocal(folder + part.name);
}

void DownloadWorker::FinishDownload(CatalogStore& store, const FileInfo& part) {
  const std::string working = WorkingPath(part.local_fn);
  int size = -1, time = 0;
  std::string md5;
  EmlWriter::GetFileDigest(working, size, time, md5);
  if (md5 != part.md5 || size != part.total_size)
    return FailDownload(store, part, "the downloaded bytes do not match the file's digest");
  // The file gets the time it was stored with, as every installation lists it; a file system
  // that cannot set it still gets the bytes.
  const int stored = store.GetStoredTime(part.file_id, part.md5);
  if (stored > 0) {
    const struct timespec times[2] = {{stored, 0}, {stored, 0}};
    utimensat(AT_FDCWD, working.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // Renamed over the target in one step (a link at the target's name is replaced, not
  // followed); not forced to disk, as downloads never are: the mailbox keeps the data.
  if (rename(working.c_str(), part.local_fn.c_str()) != 0)
    return FailDownload(store, part, SystemError(part.local_fn));
  TransferProgress::Instance().RecordFinished(FinishedTransfer{
      part.name, part.total_size, std::time(nullptr), false, true, "", RemotePath(store, part)});
}

void DownloadWorker::FailDownload(CatalogStore& store, const FileInfo& part,
                                  const std::string& reason) {
  VLOG(LOG_ERROR, "download of %s failed: %s", part.local_fn.c_str(), reason.c_str());
  store.DropDownload(part.file_id, part.local_fn);
  unlink(WorkingPath(part.local_fn).c_str());  // removes a name, never what a link points to
  for (auto it = tries_.begin(); it != tries_.end();) {
    bool same = std::get<0>(it->first) == part.file_id && std::get<2>(it->first) == part.local_fn;
    it = same ? tries_.erase(it) : std::next(it);
  }
  TransferProgress::Instance().RecordFinished(FinishedTransfer{part.name, part.total_size,
                                                               std::time(nullptr), false, false,
                                                               reason, RemotePath(store, part)});
}
