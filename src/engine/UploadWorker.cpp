#include "engine/UploadWorker.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <vector>

#include "app/FileDescriptor.h"
#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/ConnectionPool.h"
#include "engine/EngineContext.h"
#include "engine/PartFetch.h"
#include "engine/StagedSource.h"
#include "engine/TransferProgress.h"
#include "message/EmlStream.h"

UploadWorker::UploadWorker(EngineContext& context, ConnectionPool& pool)
    : context_(context), pool_(pool) {}

void UploadWorker::Step() {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  if (context_.running && !context_.auth_failed) ServeQueue(store);
  store.DelPendingFiles();
}

// Serves the queue until it is empty, the engine stops, no session can be had, or a whole pass
// gets nothing done: parts that fail wait for their turn in a later step while the others go on.
bool UploadWorker::ServeQueue(CatalogStore& store) {
  for (;;) {
    std::vector<FileInfo> tasks, ready;
    store.GetUpTasks(tasks);
    if (tasks.empty()) return true;
    {
      std::lock_guard<std::mutex> guard(lock_);
      told_done_.clear();  // the parts of the last pass have all ended
      left_.clear();
      for (FileInfo& task : tasks) {
        left_[task.file_id] += task.size;
        auto backoff = part_backoff_.find({task.file_id, task.part});
        if (backoff == part_backoff_.end() || backoff->second.Ready()) ready.push_back(task);
      }
    }
    std::atomic<int> progressed{0};
    std::atomic<bool> no_session{false};
    pool_.Run(ready.size(), [&](size_t i, ImapClient& client) {
      const Outcome outcome = UploadQueued(ready[i], client);
      if (outcome == Outcome::kDone) ++progressed;
      if (outcome == Outcome::kNoSession) no_session = true;
      return outcome != Outcome::kNoSession && context_.running;
    });
    if (no_session || !context_.running || progressed == 0) return false;
  }
}

int64_t UploadWorker::StoredBytes(const FileInfo& part) {
  std::lock_guard<std::mutex> guard(lock_);
  auto left = left_.find(part.file_id);
  return left == left_.end() ? 0 : part.total_size - left->second;
}

bool UploadWorker::Refused(const ImapClient& client) {
  const std::string code = client.last_code();
  return code == "TOOBIG" || code == "OVERQUOTA" || code == "LIMIT";
}

// One queued part, on a pool thread with a store of its own.
UploadWorker::Outcome UploadWorker::UploadQueued(FileInfo part, ImapClient& client) {
  ++active_;
  const Outcome outcome = ServePart(part, client);
  --active_;
  return outcome;
}

UploadWorker::Outcome UploadWorker::ServePart(FileInfo& part, ImapClient& client) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  int state = kPartQueued;
  if (!store.GetPartState(part.file_id, part.part, state)) return Outcome::kRetry;
  const std::pair<int, int> key{part.file_id, part.part};
  if (state != kPartQueued) {
    // The file was deleted while the part waited (nothing of it may reach the mailbox), or the
    // scan found the part already there (a try whose answer was lost).
    std::lock_guard<std::mutex> guard(lock_);
    store.FinishUpdateFile(part);
    part_backoff_.erase(key);
    VLOG(LOG_DEBUG, "upload file:%s part %d dropped (state %d)", part.name.c_str(), part.part,
         state);
    return Outcome::kDone;
  }
  // The staged copy is found by the file, wherever the disk has moved it meanwhile.
  const std::string disk_path = part.path;
  const std::string remote = DiskToLocal(disk_path);
  part.from = part.to = context_.account.user;
  part.kind = 1;
  if (part.local_fn.empty()) part.local_fn = context_.StagingPathOf(disk_path);
  if (!part.mail_id.empty()) return StoreAgain(store, part, client);
  SourceIdentity source;
  bool reference = false;
  std::string digest;
  if (!store.GetSourceIdentity(part.file_id, source, reference) ||
      !store.GetPartDigest(part.file_id, part.part, digest))
    return Outcome::kRetry;
  if (reference && !StagedSource::Unchanged(part.local_fn, source)) {
    FailFile(store, part, disk_path, StagedSource::kChanged);
    return Outcome::kDone;
  }
  // A part that waits for a session is not a part that failed: no backoff of its own.
  if (!context_.EnsureTransferSession(client)) return Outcome::kNoSession;
  bool changed = false;
  if (!UploadPart(client, part, remote, reference ? &source : nullptr, digest, changed)) {
    if (Refused(client) || changed) {
      FailFile(store, part, disk_path, changed ? StagedSource::kChanged : client.last_answer());
      return Outcome::kDone;
    }
    std::lock_guard<std::mutex> guard(lock_);
    part_backoff_[key].Fail();
    VLOG(LOG_DEBUG, "upload file:%s part %d error", part.name.c_str(), part.part);
    return Outcome::kRetry;
  }
  PartStored(store, part, remote);
  return Outcome::kDone;
}

// A part of a file renumbered after its id was drawn twice: its bytes come from the message that
// stores them under the old id, never from the user's file, which may be long gone.
UploadWorker::Outcome UploadWorker::StoreAgain(CatalogStore& store, FileInfo& part,
                                               ImapClient& client) {
  int old_id = 0;
  if (!store.GetIndexedFileId(part.mail_id, old_id)) {
    FailFile(store, part, part.path, "its stored parts are no longer in the mailbox");
    return Outcome::kDone;
  }
  if (!context_.EnsureTransferSession(client)) return Outcome::kNoSession;
  const std::string copy = CreateUniqueFile(context_.home.TempDir(), "again", ".part");
  FileDescriptor fd(copy.empty() ? -1 : open(copy.c_str(), O_RDWR | O_CLOEXEC));
  std::string reason;
  bool ok = fd.get() >= 0 && PartFetch::Run(client, part, old_id, fd.get(), context_.running,
                                            reason) == PartFetch::Outcome::kWritten;
  fd.Close();
  bool changed = false;
  const std::string remote = DiskToLocal(part.path);
  part.local_fn = copy;
  ok = ok && UploadPart(client, part, remote, nullptr, "", changed);
  if (!copy.empty()) unlink(copy.c_str());
  if (!ok) {
    VLOG(LOG_DEBUG, "part %d of %s not stored again: %s", part.part, part.path.c_str(),
         reason.c_str());
    std::lock_guard<std::mutex> guard(lock_);
    part_backoff_[{part.file_id, part.part}].Fail();
    return Outcome::kRetry;
  }
  PartStored(store, part, remote);
  return Outcome::kDone;
}

void UploadWorker::PartStored(CatalogStore& store, const FileInfo& part,
                              const std::string& remote) {
  std::lock_guard<std::mutex> guard(lock_);
  part_backoff_.erase({part.file_id, part.part});
  int state = kPartQueued;
  if (store.GetPartState(part.file_id, part.part, state) && (state == kPartDeleted || state < 0)) {
    // The file failed or was deleted while this part moved: the part is not the file's news,
    // and its message leaves with the file's others.
    store.FinishUpdateFile(part);
    context_.MarkMailboxChanged();
    return;
  }
  // Publishable and counted at once, then the table pass woken: a pass that read the count
  // before it sees the part's file in the next one.
  store.FinishUpdateFile(part, true);
  context_.MarkMailboxChanged();
  left_[part.file_id] -= part.size;
  VLOG(LOG_DEBUG, "upload file:%s part %d ok", part.name.c_str(), part.part);
  TransferProgress::Instance().RecordPart(FinishedTransfer{
      EngineContext::PartDisplayName(part), part.size, std::time(nullptr), true, true, "", remote});
  // The staged copy stays until a folder table names the file (TableSync). The scan may have
  // found the file's other parts first: the file is told done once.
  if (store.IsUploadDone(part.file_id) && told_done_.insert(part.file_id).second)
    TransferProgress::Instance().RecordFinished(
        FinishedTransfer{part.name, part.total_size, std::time(nullptr), true, true, "", remote});
}

void UploadWorker::FailFile(CatalogStore& store, const FileInfo& part, const std::string& disk_path,
                            const std::string& reason) {
  std::lock_guard<std::mutex> guard(lock_);
  int state = kPartQueued;
  // Another part of the file may have failed it already: the user hears of it once.
  if (!store.GetPartState(part.file_id, part.part, state) || state == kPartDeleted) {
    store.FinishUpdateFile(part);
    return;
  }
  VLOG(LOG_ERROR, "upload of %s failed for good: %s", disk_path.c_str(), reason.c_str());
  // A file with parts still queued was never in a published folder table, so no other
  // installation can name it: its stored parts may leave the mailbox at once.
  store.AddCancelledUpload(part.file_id, ContentKey(part.md5, part.total_size));
  // Marked deleted, the file's other queued parts are dropped and its stored ones scrubbed.
  if (store.SetFileStatById(part.file_id, kPartDeleted)) store.AddUpFolderCount();
  store.FinishUpdateFile(part);
  context_.MarkMailboxChanged();
  for (auto it = part_backoff_.begin(); it != part_backoff_.end();)
    it = it->first.first == part.file_id ? part_backoff_.erase(it) : std::next(it);
  unlink(part.local_fn.c_str());  // the staged name only, never the user's file it links to
  context_.RefreshTree();
  TransferProgress::Instance().RecordFinished(FinishedTransfer{
      part.name, part.total_size, std::time(nullptr), true, false, reason, DiskToLocal(disk_path)});
}

// The message is made while it is sent: no message file, one pass over the part's bytes. Once
// the part's last byte is read, before the message is complete, its bytes must have the digest
// recorded when the file was added, and a file read where the user keeps it must still be the
// file added: bytes of a file that changed never make a stored part, even when its size and
// time were put back.
bool UploadWorker::UploadPart(ImapClient& client, FileInfo& part, const std::string& remote_path,
                              const SourceIdentity* source, const std::string& digest,
                              bool& changed) {
  EmlStream message(part);
  message.expected_digest = digest;
  if (source != nullptr)
    message.check_at_end = [source](int fd) {
      SourceIdentity now;
      return StagedSource::Identify(fd, now) && now == *source;
    };
  if (!message.Open()) {
    VLOG(LOG_ERROR, "cannot read %s for part %d", part.local_fn.c_str(), part.part);
    return false;
  }
  TransferProgress& progress = TransferProgress::Instance();
  progress.BeginUpload(EngineContext::PartDisplayName(part),
                       static_cast<uint32_t>(message.length()), static_cast<uint32_t>(part.size),
                       remote_path);
  progress.SetFile(true, context_.account.user, part.file_id, part.total_size, StoredBytes(part));
  VLOG(LOG_DEBUG, "begin upload file %s part %d", part.name.c_str(), part.part);
  bool ok = client.AppendFrom(
      EngineContext::kMailbox, message.length(),
      [&](char* buffer, size_t size) { return message.Read(buffer, size); }, context_.running);
  // A refusal leaves the session usable; anything else may have left it mid-literal.
  if (!ok && !Refused(client)) client.Close();
  if (ok) context_.MarkMailboxChanged();
  changed = message.check_failed();
  if (changed)
    VLOG(LOG_ERROR, "%s changed while part %d was read", part.local_fn.c_str(), part.part);
  VLOG(LOG_DEBUG, "end upload file %s part %d", part.name.c_str(), part.part);
  progress.EndUpload();
  return ok;
}
