#include "engine/UploadRecord.h"

#include <unistd.h>

#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogBatch.h"
#include "catalog/CatalogStore.h"
#include "engine/EngineContext.h"
#include "engine/MailboxScan.h"
#include "service/TransferProgress.h"

void UploadRecord::BeginPass(const std::vector<FileInfo>& tasks, std::vector<FileInfo>& ready) {
  const int64_t now = context_.SteadyNow();
  std::lock_guard<std::mutex> guard(lock_);
  told_done_.clear();  // the parts of the last pass have all ended
  left_.clear();
  for (const FileInfo& task : tasks) {
    left_[task.file_id] += task.size;
    auto backoff = backoffs_.find({task.file_id, task.part});
    if (backoff == backoffs_.end() || backoff->second.Ready(now)) ready.push_back(task);
  }
}

void UploadRecord::Retry(const FileInfo& part) {
  const int64_t now = context_.SteadyNow();
  std::lock_guard<std::mutex> guard(lock_);
  backoffs_[{part.file_id, part.part}].Fail(now);
}

void UploadRecord::Forget(const FileInfo& part) {
  std::lock_guard<std::mutex> guard(lock_);
  backoffs_.erase({part.file_id, part.part});
}

int64_t UploadRecord::StoredBytes(const FileInfo& part) {
  std::lock_guard<std::mutex> guard(lock_);
  auto left = left_.find(part.file_id);
  return left == left_.end() ? 0 : part.total_size - left->second;
}

void UploadRecord::PartStored(CatalogStore& store, const FileInfo& part,
                              const std::string& remote) {
  Forget(part);
  context_.NoteMailboxRoom();
  const Recorded recorded = RecordStored(store, part);
  // The table pass is woken after the part is counted: a pass that read the count before it
  // sees the part's file in the next one.
  context_.MarkMailboxChanged();
  if (recorded == Recorded::kDropped || recorded == Recorded::kNot) return;
  bool first_end = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left_[part.file_id] -= part.size;
    // The scan may have found the file's other parts first: the file is told done once.
    first_end = recorded == Recorded::kFileDone && told_done_.insert(part.file_id).second;
  }
  VLOG(LOG_DEBUG, "upload file:%s part %d ok", part.name.c_str(), part.part);
  context_.PartMoved(FinishedTransfer{part.name, part.size, context_.Now(), true, true, "", remote,
                                      part.file_id, part.part});
  // The staged copy stays until a folder table names the file (TableSync).
  if (first_end)
    context_.FileEnded(FinishedTransfer{part.name, part.total_size, context_.Now(), true, true, "",
                                        remote, part.file_id});
}

// One unit of work in the catalog, which parts finishing in parallel take one at a time: a
// part of a file failed or deleted meanwhile is not the file's news, and its message leaves
// with the file's others.
UploadRecord::Recorded UploadRecord::RecordStored(CatalogStore& store, const FileInfo& part) {
  CatalogBatch together(store);
  int state = kPartQueued;
  if (store.GetPartState(part.file_id, part.part, state) && (state == kPartDeleted || state < 0)) {
    Finish(store, part, false);
    return together.Commit() ? Recorded::kDropped : Recorded::kNot;
  }
  if (!Finish(store, part, true)) return Recorded::kNot;
  const bool file_done = store.IsUploadDone(part.file_id);
  if (!together.Commit()) return Recorded::kNot;
  return file_done ? Recorded::kFileDone : Recorded::kPart;
}

void UploadRecord::IndexStored(CatalogStore& store, const std::string& uid,
                               const std::string& header) {
  IndexedMessage message;
  message.seen = context_.Now();
  if (!MailboxScan::ReadHeader(uid, header, message, context_.cipher.get()) ||
      message.kind != kMessagePart)
    return;
  CatalogBatch both(store);
  if (!store.IndexMessage(message) || !store.RecordRemotePart(message.meta) || !both.Commit())
    VLOG(LOG_WARNING, "message %s is indexed by the next scan", uid.c_str());
}

bool UploadRecord::Finish(CatalogStore& store, const FileInfo& part, bool counted) {
  if (store.FinishUpdateFile(part, counted)) return true;
  // The queue row stays: the part is sent again, or the scan finds it stored first.
  VLOG(LOG_ERROR, "part %d of %s: the catalog could not record its end: %s", part.part,
       part.name.c_str(), store.last_error().c_str());
  return false;
}

void UploadRecord::FailFile(CatalogStore& store, const FileInfo& part, const std::string& disk_path,
                            const std::string& reason) {
  if (!RecordFailure(store, part, disk_path, reason)) return;
  context_.MarkMailboxChanged();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = backoffs_.begin(); it != backoffs_.end();)
      it = it->first.first == part.file_id ? backoffs_.erase(it) : std::next(it);
  }
  unlink(part.local_path.c_str());  // the staged name only, never the user's file it links to
  context_.RefreshTree();
  context_.FileEnded(FinishedTransfer{part.name, part.total_size, context_.Now(), true, false,
                                      reason, DiskToLocal(disk_path), part.file_id});
}

// Checked and marked in one unit of work: parts of one file fail in parallel, and the user
// hears of the file once.
bool UploadRecord::RecordFailure(CatalogStore& store, const FileInfo& part,
                                 const std::string& disk_path, const std::string& reason) {
  CatalogBatch together(store);
  int state = kPartQueued;
  if (!store.GetPartState(part.file_id, part.part, state) || state == kPartDeleted) {
    Finish(store, part, false);
    if (!together.Commit())
      VLOG(LOG_WARNING, "part %d of %s stays queued", part.part, disk_path.c_str());
    return false;
  }
  VLOG(LOG_ERROR, "upload of %s failed for good: %s", disk_path.c_str(), reason.c_str());
  // A file with parts still queued was never in a published folder table, so no other
  // installation can name it: its stored parts may leave the mailbox at once.
  if (!store.AddCancelledUpload(part.file_id, ContentKey(part.md5, part.total_size)))
    VLOG(LOG_WARNING, "its stored parts stay until a folder table lets them go");
  // Marked deleted, the file's other queued parts are dropped and its stored ones scrubbed.
  if (!store.SetFileStateById(part.file_id, kPartDeleted) || !store.AddUpFolderCount())
    VLOG(LOG_ERROR, "%s: the catalog could not record the failure: %s", disk_path.c_str(),
         store.last_error().c_str());
  Finish(store, part, false);
  if (!together.Commit())
    VLOG(LOG_ERROR, "%s: the catalog could not record the failure: %s", disk_path.c_str(),
         store.last_error().c_str());
  return true;
}
