#include "engine/UploadWorker.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "app/FileDescriptor.h"
#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/ConnectionPool.h"
#include "engine/EngineContext.h"
#include "engine/PartFetch.h"
#include "engine/StagedSource.h"

UploadWorker::UploadWorker(EngineContext& context, ConnectionPool& pool)
    : context_(context),
      pool_(pool),
      messages_(context),
      record_(context),
      lost_(context, messages_, record_),
      sender_(context, messages_, record_, lost_),
      recut_(context, record_) {}

void UploadWorker::Step() {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  // Parts that wait for a session or a retry keep the table pass at its slower pace.
  if (context_.running && !context_.auth_failed && ServeQueue(store) &&
      context_.uploading.exchange(false))
    context_.MarkUploadsDrained();
  if (!store.DelPendingFiles()) VLOG(LOG_WARNING, "deleted files wait for the next step");
}

// Serves the queue until it is empty, the engine stops, no session can be had, or a whole pass
// gets nothing done: parts that fail wait for their turn in a later step while the others go on.
bool UploadWorker::ServeQueue(CatalogStore& store) {
  for (;;) {
    std::vector<FileInfo> tasks, ready;
    if (!store.GetUpTasks(tasks)) return false;  // unread is not empty
    if (tasks.empty()) return true;
    context_.uploading = true;
    record_.BeginPass(tasks, ready);
    std::vector<std::vector<FileInfo>> batches = Batches(ready);
    std::atomic<int> progressed{0};
    std::atomic<bool> no_session{false};
    pool_.Run(batches.size(), [&](size_t i, ImapClient& client) {
      ++active_;
      const bool go_on = UploadBatch(batches[i], client, progressed, no_session);
      --active_;
      return go_on;
    });
    if (no_session || !context_.running || progressed == 0) return false;
  }
}

// Small parts share an APPEND; one stored again from an older copy goes alone.
std::vector<std::vector<FileInfo>> UploadWorker::Batches(const std::vector<FileInfo>& ready) const {
  return pool_.Batches(ready, [](const FileInfo& part) {
    return part.size <= ConnectionPool::kBatchPartBytes && part.uid.empty();
  });
}

bool UploadWorker::UploadBatch(std::vector<FileInfo>& parts, ImapClient& client,
                               std::atomic<int>& progressed, std::atomic<bool>& no_session) {
  std::vector<FileInfo> alone;
  if (context_.BudgetSpent(true)) {
    no_session = true;  // the parts wait for the next day
    return false;
  }
  if (parts.size() > 1 && context_.EnsureTransferSession(client) && client.CanAppendMany()) {
    progressed += sender_.SendTogether(parts, client, alone);
  } else {
    alone = parts;
  }
  for (FileInfo& part : alone) {
    const UploadOutcome outcome =
        context_.BudgetSpent(true) ? UploadOutcome::kNoSession : ServePart(part, client);
    if (outcome == UploadOutcome::kDone) ++progressed;
    if (outcome == UploadOutcome::kNoSession) no_session = true;
    if (outcome == UploadOutcome::kNoSession || !context_.running) return false;
  }
  return context_.running;
}

UploadOutcome UploadWorker::ServePart(FileInfo& part, ImapClient& client) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  int state = kPartQueued;
  if (!store.GetPartState(part.file_id, part.part, state)) return UploadOutcome::kRetry;
  if (state != kPartQueued) {
    // The file was deleted while the part waited (nothing of it may reach the mailbox), or the
    // scan found the part already there (a try whose answer was lost).
    record_.Finish(store, part, false);
    record_.Forget(part);
    VLOG(LOG_DEBUG, "upload file:%s part %d dropped (state %d)", part.name.c_str(), part.part,
         state);
    return UploadOutcome::kDone;
  }
  if (!part.uid.empty()) {
    messages_.Address(part);
    return StoreAgain(store, part, client);
  }
  OutgoingPart out;
  if (!messages_.Prepare(store, part, out)) return UploadOutcome::kRetry;
  if (out.reference && !StagedSource::Unchanged(part.local_path, out.source)) {
    record_.FailFile(store, part, part.path, StagedSource::kChanged);
    return UploadOutcome::kDone;
  }
  // A part that waits for a session is not a part that failed: no backoff of its own.
  if (!context_.EnsureTransferSession(client)) return UploadOutcome::kNoSession;
  const UploadOutcome found = lost_.Find(store, part, client, out.remote);
  if (found != UploadOutcome::kNoSession) return found;
  // Waits for the next day when the part does not fit in what is left of today's budget.
  if (!context_.TakeBudget(true, part.size)) return UploadOutcome::kNoSession;
  bool changed = false;
  std::string header;
  if (!sender_.Send(client, part, out.remote, out.reference ? &out.source : nullptr, out.digest,
                    changed, header))
    return NotStored(store, part, out, client, changed);
  record_.PartStored(store, part, out.remote);
  if (!client.appended_uid().empty() && client.appended_validity() == context_.mailbox_validity)
    record_.IndexStored(store, client.appended_uid(), header);
  return UploadOutcome::kDone;
}

UploadOutcome UploadWorker::NotStored(CatalogStore& store, FileInfo& part, const OutgoingPart& out,
                                      ImapClient& client, bool changed) {
  // The server asked for a pause: the part waits for it, nothing failed.
  if (!changed && client.last_pause().asked) return UploadOutcome::kNoSession;
  if (!changed && client.RefusedForSize()) return recut_.CutSmaller(store, part, out, client);
  if (PartSender::Refused(client) || changed) {
    const std::string reason = changed ? StagedSource::kChanged : client.last_answer();
    // Noted before the file ends (it asks the server again, so after the reason is taken):
    // whoever hears of the failed file finds the mailbox full.
    if (!changed && client.RefusedForQuota()) context_.NoteMailboxFull(client, false);
    record_.FailFile(store, part, part.path, reason);
    return UploadOutcome::kDone;
  }
  record_.Retry(part);
  VLOG(LOG_DEBUG, "upload file:%s part %d error", part.name.c_str(), part.part);
  return UploadOutcome::kRetry;
}

UploadOutcome UploadWorker::StoreAgain(CatalogStore& store, FileInfo& part, ImapClient& client) {
  int old_id = 0;
  if (!store.GetIndexedFileId(part.uid, old_id)) {
    record_.FailFile(store, part, part.path, "its stored parts are no longer in the mailbox");
    return UploadOutcome::kDone;
  }
  if (!context_.EnsureTransferSession(client) || !context_.TakeBudget(false, part.size) ||
      !context_.TakeBudget(true, part.size))
    return UploadOutcome::kNoSession;
  const std::string copy = CreateUniqueFile(context_.home.TempDir(), "again", ".part");
  FileDescriptor fd(copy.empty() ? -1 : open(copy.c_str(), O_RDWR | O_CLOEXEC));
  std::string reason;
  bool ok =
      fd.get() >= 0 && PartFetch::Run(client, part, old_id, fd.get(), context_.running, reason,
                                      context_.cipher.get()) == PartFetch::Outcome::kWritten;
  fd.Close();
  bool changed = false;
  const std::string remote = DiskToLocal(part.path);
  part.local_path = copy;
  std::string header;
  ok = ok && sender_.Send(client, part, remote, nullptr, "", changed, header);
  if (!copy.empty()) unlink(copy.c_str());
  if (!ok) {
    VLOG(LOG_DEBUG, "part %d of %s not stored again: %s", part.part, part.path.c_str(),
         reason.c_str());
    record_.Retry(part);
    return UploadOutcome::kRetry;
  }
  record_.PartStored(store, part, remote);
  return UploadOutcome::kDone;
}
