// The upload worker's step: queued parts, remote deletions, pending rows, the folder table.
#include <unistd.h>

#include <ctime>

#include "app/Logger.h"
#include "catalog/CatalogStore.h"
#include "engine/SyncEngine.h"
#include "engine/TransferProgress.h"
#include "message/EmlWriter.h"

// Deleted files leave the mailbox through the next folder table and the scrub of orphaned
// parts, so that a rename made meanwhile on another installation can still keep them.
void SyncEngine::UploadStep() {
  CatalogStore store(account_.id, notifier_, home_);
  if (running_) ServeUploadQueue(store);
  store.DelPendingFiles();
}

// Serves the queue until it is empty, the engine stops, or a whole pass gets nothing done:
// a part that fails every time waits for the next step instead of spinning here.
bool SyncEngine::ServeUploadQueue(CatalogStore& store) {
  for (;;) {
    std::vector<FileInfo> tasks;
    store.GetUpTasks(tasks);
    if (tasks.empty()) return true;
    int progressed = 0;
    for (FileInfo& task : tasks) {
      if (UploadQueued(store, task)) ++progressed;
    }
    if (!running_ || progressed == 0) return false;
  }
}

// One queued part; true when the queue row went (appended, or its file was deleted).
bool SyncEngine::UploadQueued(CatalogStore& store, FileInfo& part) {
  int state = kPartQueued;
  if (!store.GetPartState(part.file_id, part.part, state)) return false;
  if (state == kPartDeleted || state < 0) {
    // The file was deleted while the part waited: nothing of it may reach the mailbox.
    store.FinishUpdateFile(part);
    VLOG(LOG_DEBUG, "upload file:%s dropped, the file was deleted", part.name.c_str());
    return true;
  }
  part.from = part.to = account_.user;
  part.kind = 1;
  part.local_fn = StagingPathOf(part.local_fn);
  if (!UploadPart(part)) {
    VLOG(LOG_DEBUG, "upload file:%s error", part.name.c_str());
    return false;
  }
  store.FinishUpdateFile(part);
  store.AddUpFolderCount();
  VLOG(LOG_DEBUG, "upload file:%s ok", part.name.c_str());
  TransferProgress::Instance().RecordPart(
      FinishedTransfer{PartDisplayName(part), part.size, std::time(nullptr), true, true});
  // The staged copy stays until a folder table names the file (TableSync).
  if (store.IsUploadDone(part.file_id))
    TransferProgress::Instance().RecordFinished(
        FinishedTransfer{part.name, part.total_size, std::time(nullptr), true, true});
  return true;
}

bool SyncEngine::UploadPart(FileInfo& part) {
  const std::string message = NewMessagePath(part.md5);
  long long length = 0;
  if (message.empty() || !EmlWriter(part).SaveToEml(message, length)) {
    if (!message.empty()) unlink(message.c_str());
    VLOG(LOG_DEBUG, "SaveToEml %s error", part.name.c_str());
    return false;
  }
  TransferProgress::Instance().BeginUpload(PartDisplayName(part), static_cast<uint32_t>(length));
  VLOG(LOG_DEBUG, "begin upload file %s", part.name.c_str());
  bool ok = AppendMessage(message);
  unlink(message.c_str());
  VLOG(LOG_DEBUG, "end upload file %s", part.name.c_str());
  TransferProgress::Instance().EndUpload();
  return ok;
}

bool SyncEngine::AppendMessage(const std::string& path) {
  if (!upload_client_.IsConnected()) EnsureMailbox(upload_client_);
  bool ok = upload_client_.AppendFile(kMailbox, path, running_);
  if (!ok) upload_client_.Close();  // the next use reconnects
  if (ok) MarkMailboxChanged();
  return ok;
}

