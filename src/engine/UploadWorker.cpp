#include "engine/UploadWorker.h"

#include <unistd.h>

#include <ctime>

#include "app/Logger.h"
#include "catalog/CatalogStore.h"
#include "engine/EngineContext.h"
#include "engine/TransferProgress.h"
#include "message/EmlWriter.h"

UploadWorker::UploadWorker(EngineContext& context) : context_(context) {
  client_.on_uploaded = [](unsigned n) { TransferProgress::Instance().AddUploaded(n); };
}

void UploadWorker::Step() {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  if (context_.running) ServeQueue(store);
  store.DelPendingFiles();
}

// Serves the queue until it is empty, the engine stops, or a whole pass gets nothing done:
// a part that fails every time waits for the next step instead of spinning here.
bool UploadWorker::ServeQueue(CatalogStore& store) {
  for (;;) {
    std::vector<FileInfo> tasks;
    store.GetUpTasks(tasks);
    if (tasks.empty()) return true;
    int progressed = 0;
    for (FileInfo& task : tasks) {
      if (UploadQueued(store, task)) ++progressed;
    }
    if (!context_.running || progressed == 0) return false;
  }
}

// One queued part; true when the queue row went (appended, or its file was deleted).
bool UploadWorker::UploadQueued(CatalogStore& store, FileInfo& part) {
  int state = kPartQueued;
  if (!store.GetPartState(part.file_id, part.part, state)) return false;
  if (state == kPartDeleted || state < 0) {
    // The file was deleted while the part waited: nothing of it may reach the mailbox.
    store.FinishUpdateFile(part);
    VLOG(LOG_DEBUG, "upload file:%s dropped, the file was deleted", part.name.c_str());
    return true;
  }
  part.from = part.to = context_.account.user;
  part.kind = 1;
  part.local_fn = context_.StagingPathOf(part.local_fn);
  if (!UploadPart(part)) {
    VLOG(LOG_DEBUG, "upload file:%s error", part.name.c_str());
    return false;
  }
  store.FinishUpdateFile(part);
  store.AddUpFolderCount();
  VLOG(LOG_DEBUG, "upload file:%s ok", part.name.c_str());
  TransferProgress::Instance().RecordPart(FinishedTransfer{
      EngineContext::PartDisplayName(part), part.size, std::time(nullptr), true, true});
  // The staged copy stays until a folder table names the file (TableSync).
  if (store.IsUploadDone(part.file_id))
    TransferProgress::Instance().RecordFinished(
        FinishedTransfer{part.name, part.total_size, std::time(nullptr), true, true});
  return true;
}

bool UploadWorker::UploadPart(FileInfo& part) {
  const std::string message = context_.NewMessagePath(part.md5);
  long long length = 0;
  if (message.empty() || !EmlWriter(part).SaveToEml(message, length)) {
    if (!message.empty()) unlink(message.c_str());
    VLOG(LOG_DEBUG, "SaveToEml %s error", part.name.c_str());
    return false;
  }
  TransferProgress::Instance().BeginUpload(EngineContext::PartDisplayName(part),
                                           static_cast<uint32_t>(length));
  VLOG(LOG_DEBUG, "begin upload file %s", part.name.c_str());
  bool ok = AppendMessage(message);
  unlink(message.c_str());
  VLOG(LOG_DEBUG, "end upload file %s", part.name.c_str());
  TransferProgress::Instance().EndUpload();
  return ok;
}

bool UploadWorker::AppendMessage(const std::string& path) {
  if (!client_.IsConnected()) context_.EnsureMailbox(client_);
  bool ok = client_.AppendFile(EngineContext::kMailbox, path, context_.running);
  if (!ok) client_.Close();  // the next use reconnects
  if (ok) context_.MarkMailboxChanged();
  return ok;
}
