#include "engine/UploadWorker.h"

#include <unistd.h>

#include <ctime>

#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/EngineContext.h"
#include "engine/TransferProgress.h"
#include "message/EmlStream.h"
#include "message/EmlWriter.h"

UploadWorker::UploadWorker(EngineContext& context) : context_(context) {
  client_.on_uploaded = [](unsigned n) { TransferProgress::Instance().AddUploaded(n); };
  client_.connection().running = &context_.running;
}

void UploadWorker::Step() {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  if (context_.running && !context_.auth_failed) ServeQueue(store);
  store.DelPendingFiles();
}

// Serves the queue until it is empty, the engine stops, the session cannot be had, or a whole
// pass gets nothing done: parts that fail wait for their turn in a later step.
bool UploadWorker::ServeQueue(CatalogStore& store) {
  for (;;) {
    std::vector<FileInfo> tasks;
    store.GetUpTasks(tasks);
    if (tasks.empty()) return true;
    int progressed = 0;
    for (FileInfo& task : tasks) {
      if (!context_.running) return false;
      auto backoff = part_backoff_.find({task.file_id, task.part});
      if (backoff != part_backoff_.end() && !backoff->second.Ready()) continue;
      if (UploadQueued(store, task)) {
        ++progressed;
      } else if (!client_.IsConnected()) {
        return false;  // no session for now
      }
    }
    if (progressed == 0) return false;
  }
}

bool UploadWorker::Refused() const {
  const std::string code = client_.last_code();
  return code == "TOOBIG" || code == "OVERQUOTA" || code == "LIMIT";
}

// One queued part; true when the queue row went (appended, failed for good, or its file was
// deleted meanwhile).
bool UploadWorker::UploadQueued(CatalogStore& store, FileInfo& part) {
  int state = kPartQueued;
  if (!store.GetPartState(part.file_id, part.part, state)) return false;
  const std::pair<int, int> key{part.file_id, part.part};
  if (state == kPartDeleted || state < 0) {
    // The file was deleted while the part waited: nothing of it may reach the mailbox.
    store.FinishUpdateFile(part);
    part_backoff_.erase(key);
    VLOG(LOG_DEBUG, "upload file:%s dropped, the file was deleted", part.name.c_str());
    return true;
  }
  // A part that waits for a session is not a part that failed: no backoff of its own.
  if (!context_.EnsureMailbox(client_)) return false;
  const std::string disk_path = part.local_fn;
  part.from = part.to = context_.account.user;
  part.kind = 1;
  part.local_fn = context_.StagingPathOf(part.local_fn);
  if (!UploadPart(part, DiskToLocal(disk_path))) {
    if (Refused()) {
      FailFile(store, part, disk_path);
      part_backoff_.erase(key);
      return true;
    }
    part_backoff_[key].Fail();
    VLOG(LOG_DEBUG, "upload file:%s error", part.name.c_str());
    return false;
  }
  part_backoff_.erase(key);
  store.FinishUpdateFile(part);
  store.AddUpFolderCount();
  VLOG(LOG_DEBUG, "upload file:%s ok", part.name.c_str());
  const std::string remote = DiskToLocal(disk_path);
  TransferProgress::Instance().RecordPart(FinishedTransfer{EngineContext::PartDisplayName(part),
                                                           part.size, std::time(nullptr), true,
                                                           true, "", remote});
  // The staged copy stays until a folder table names the file (TableSync).
  if (store.IsUploadDone(part.file_id))
    TransferProgress::Instance().RecordFinished(FinishedTransfer{
        part.name, part.total_size, std::time(nullptr), true, true, "", remote});
  return true;
}

void UploadWorker::FailFile(CatalogStore& store, const FileInfo& part,
                            const std::string& disk_path) {
  const std::string reason = client_.last_answer();
  VLOG(LOG_ERROR, "upload of %s failed for good: %s", disk_path.c_str(), reason.c_str());
  // Marked deleted, the file's other queued parts are dropped and its stored ones scrubbed.
  if (store.SetFileStat(disk_path, kPartDeleted)) store.AddUpFolderCount();
  store.FinishUpdateFile(part);
  unlink(part.local_fn.c_str());
  context_.RefreshTree();
  TransferProgress::Instance().RecordFinished(
      FinishedTransfer{part.name, part.total_size, std::time(nullptr), true, false, reason,
                       DiskToLocal(disk_path)});
}

// The message is made while it is sent: no message file, one pass over the part's bytes.
bool UploadWorker::UploadPart(FileInfo& part, const std::string& remote_path) {
  EmlStream message(part);
  if (!message.Open()) {
    VLOG(LOG_ERROR, "cannot read %s for part %d", part.local_fn.c_str(), part.part);
    return false;
  }
  TransferProgress::Instance().BeginUpload(EngineContext::PartDisplayName(part),
                                           static_cast<uint32_t>(message.length()),
                                           static_cast<uint32_t>(part.size), remote_path);
  TransferProgress::Instance().SetFile(true, context_.account.user, part.file_id, part.total_size,
                                       EmlWriter(part).PartOffset());
  VLOG(LOG_DEBUG, "begin upload file %s", part.name.c_str());
  bool ok = client_.AppendFrom(
      EngineContext::kMailbox, message.length(),
      [&](char* buffer, size_t size) { return message.Read(buffer, size); }, context_.running);
  // A refusal leaves the session usable; anything else may have left it mid-literal.
  if (!ok && !Refused()) client_.Close();
  if (ok) context_.MarkMailboxChanged();
  VLOG(LOG_DEBUG, "end upload file %s", part.name.c_str());
  TransferProgress::Instance().EndUpload();
  return ok;
}

