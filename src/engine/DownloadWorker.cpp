#include "engine/DownloadWorker.h"

#include <fcntl.h>
#include <unistd.h>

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

bool WriteAt(int fd, const std::string& bytes, long long offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done,
                       static_cast<off_t>(offset + static_cast<long long>(done)));
    if (n <= 0) return false;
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
  std::set<std::pair<int, int>> served;  // a part queued twice is written once
  for (FileInfo& task : tasks) {
    if (!context_.running) return;
    const std::pair<int, int> key{task.file_id, task.part};
    if (!served.insert(key).second) continue;
    work_left_ = true;
    auto backoff = part_backoff_.find(key);
    if (backoff != part_backoff_.end() && !backoff->second.Ready()) continue;
    // The part row holds the UID the catalog knows now (learnt after the download was asked
    // for, or learnt anew after the mailbox was renumbered).
    store.GetPartMailId(task.file_id, task.part, task.mail_id);
    if (task.mail_id.empty()) continue;
    if (!context_.EnsureMailbox(client_)) return;
    TransferProgress::Instance().BeginDownload(EngineContext::PartDisplayName(task),
                                               static_cast<uint32_t>(task.size));
    if (DownloadPart(task)) {
      part_backoff_.erase(key);
      VLOG(LOG_DEBUG, "downloadfile ok,fn:%s,mail_id:%s", task.name.c_str(), task.mail_id.c_str());
      store.FinishDownloadPart(task);
      TransferProgress::Instance().RecordPart(FinishedTransfer{
          EngineContext::PartDisplayName(task), task.size, std::time(nullptr), false, true, ""});
      if (store.IsDownloadDone(task)) FinishDownload(task);
    } else {
      part_backoff_[key].Fail();
      VLOG(LOG_DEBUG, "downloadfile err,fn:%s,mail_id:%s", task.name.c_str(), task.mail_id.c_str());
    }
    TransferProgress::Instance().EndDownload();
  }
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

bool DownloadWorker::DownloadPart(const FileInfo& part) {
  {
    CatalogStore store(context_.account.id, context_.notifier, context_.home);
    FolderInfo folder;
    if (!store.GetFolderById(part.folder_id, folder)) return false;
  }
  size_t slash = part.local_fn.rfind('/');
  if (!RemoteInput::IsSafePart(part) || slash == std::string::npos ||
      !RemoteInput::IsSafeName(part.local_fn.substr(slash + 1))) {
    VLOG(LOG_ERROR, "download of %s refused: part %d of %d, %d of %d bytes", part.local_fn.c_str(),
         part.part, part.total_part, part.size, part.total_size);
    return false;
  }
  const std::string working = WorkingPath(part.local_fn);
  // The message is decoded as it arrives; it never touches the disk as a whole.
  EmlReader reader;
  reader.reserve_hint = static_cast<size_t>(part.size);
  auto feed = [&reader](std::string_view line) {
    reader.FeedLine(line);
    return true;
  };
  if (!client_.FetchMessageLines(part.mail_id, feed, context_.running)) {
    VLOG(LOG_ERROR, "读取邮件失败,mail_id:%s", part.mail_id.c_str());
    client_.Close();  // a fetch that stopped midway leaves the session unusable
    return false;
  }
  reader.End();
  // The message must be this part of this file: a UID that names another message (the
  // mailbox renumbered under a stale catalog) never writes into the file.
  FileInfo meta;
  if (!reader.GetMeta(meta) || meta.file_id != part.file_id || meta.part != part.part ||
      meta.md5 != part.md5) {
    VLOG(LOG_ERROR, "message %s is not part %d of %s", part.mail_id.c_str(), part.part,
         part.name.c_str());
    return false;
  }
  CreateDirectoryTree(part.local_fn.substr(0, slash));
  if (reader.Attachments().empty()) return false;
  const std::string& bytes = reader.Attachments().begin()->second;
  if (bytes.size() != static_cast<size_t>(part.size)) {
    VLOG(LOG_ERROR, "part %d of %s holds %zu bytes instead of %d", part.part, part.name.c_str(),
         bytes.size(), part.size);
    return false;
  }
  Descriptor fd(open(working.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    VLOG(LOG_ERROR, "打开文件%s写入失败", working.c_str());
    return false;
  }
  if (ftruncate(fd.get(), part.total_size) != 0 ||
      !WriteAt(fd.get(), bytes, RemoteInput::PartOffset(part)) || !fd.Close())
    return false;
  RunningDigest& running = digests_[part.file_id];
  if (running.next_part == part.part) {
    running.digest.Update(bytes);
    ++running.next_part;
  } else {
    running.next_part = -1;  // out of order: the finished file is read again instead
  }
  return true;
}

// The last part is written: the working file becomes the target only when its digest is the
// file's; a corrupted file never replaces anything.
bool DownloadWorker::FinishDownload(const FileInfo& part) {
  const std::string working = WorkingPath(part.local_fn);
  int size = -1, time = 0;
  std::string md5;
  auto running = digests_.find(part.file_id);
  if (running != digests_.end() && running->second.next_part == part.total_part + 1) {
    size = static_cast<int>(running->second.digest.bytes());
    md5 = running->second.digest.Text();
  } else {
    EmlWriter::GetFileDigest(working, size, time, md5);
  }
  if (running != digests_.end()) digests_.erase(running);
  bool whole = md5 == part.md5 && size == part.total_size;
  // Renamed over the target in one step; not forced to disk, as downloads never are: the
  // mailbox keeps the data.
  whole = whole && rename(working.c_str(), part.local_fn.c_str()) == 0;
  if (!whole) {
    VLOG(LOG_ERROR, "download of %s failed: digest %s, expected %s", part.local_fn.c_str(),
         md5.c_str(), part.md5.c_str());
    unlink(working.c_str());
  }
  TransferProgress::Instance().RecordFinished(
      FinishedTransfer{part.name, part.total_size, std::time(nullptr), false, whole,
                       whole ? "" : "the downloaded bytes do not match the file's digest"});
  return whole;
}
