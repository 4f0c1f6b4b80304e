#include "engine/UploadWorker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <vector>

#include "app/Base64.h"
#include "app/FileDescriptor.h"
#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogBatch.h"
#include "catalog/CatalogStore.h"
#include "engine/ConnectionPool.h"
#include "engine/EngineContext.h"
#include "engine/MailboxScan.h"
#include "engine/PartFetch.h"
#include "engine/RemoteInput.h"
#include "engine/StagedSource.h"
#include "service/TransferProgress.h"
#include "message/EmlStream.h"
#include "message/EmlWriter.h"
#include "message/Md5Digest.h"

namespace {

bool SamePart(const FileInfo& a, const FileInfo& b) {
  return a.file_id == b.file_id && a.part == b.part && a.total_part == b.total_part &&
         a.size == b.size && a.total_size == b.total_size && a.md5 == b.md5;
}

}  // namespace

UploadWorker::UploadWorker(EngineContext& context, ConnectionPool& pool)
    : context_(context), pool_(pool) {}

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
    {
      std::lock_guard<std::mutex> guard(lock_);
      told_done_.clear();  // the parts of the last pass have all ended
      left_.clear();
      for (FileInfo& task : tasks) {
        left_[task.file_id] += task.size;
        auto backoff = part_backoff_.find({task.file_id, task.part});
        if (backoff == part_backoff_.end() || backoff->second.Ready(context_.SteadyNow())) ready.push_back(task);
      }
    }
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
    return part.size <= ConnectionPool::kBatchPartBytes && part.mail_id.empty();
  });
}

// One batch on a pool thread: together in one APPEND where the server takes several, else (or
// when that fails) part by part, each with its own outcome. False: stop the pass.
bool UploadWorker::UploadBatch(std::vector<FileInfo>& parts, ImapClient& client,
                               std::atomic<int>& progressed, std::atomic<bool>& no_session) {
  std::vector<FileInfo> alone;
  if (context_.BudgetSpent(true)) {
    no_session = true;  // the parts wait for the next day
    return false;
  }
  if (parts.size() > 1 && context_.EnsureTransferSession(client) && client.CanAppendMany()) {
    const int stored = SendTogether(parts, client, alone);
    progressed += stored;
  } else {
    alone = parts;
  }
  for (FileInfo& part : alone) {
    const Outcome outcome =
        context_.BudgetSpent(true) ? Outcome::kNoSession : ServePart(part, client);
    if (outcome == Outcome::kDone) ++progressed;
    if (outcome == Outcome::kNoSession) no_session = true;
    if (outcome == Outcome::kNoSession || !context_.running) return false;
  }
  return context_.running;
}

// The parts that are plainly ready go in one APPEND: the server stores all or none. The count
// stored; the parts that need more than that (dropped, changed, or the APPEND failed) are left
// in `alone`.
int UploadWorker::SendTogether(std::vector<FileInfo>& parts, ImapClient& client,
                               std::vector<FileInfo>& alone) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  std::vector<Sending> ready;
  for (FileInfo& part : parts) {
    Sending sending;
    int state = kPartQueued;
    if (store.GetPartState(part.file_id, part.part, state) && state == kPartQueued &&
        Prepare(store, part, sending) &&
        (!sending.reference || StagedSource::Unchanged(part.local_fn, sending.source))) {
      ready.push_back(std::move(sending));
    } else {
      alone.push_back(part);
    }
  }
  if (ready.empty()) return 0;
  std::vector<std::unique_ptr<EmlStream>> messages;
  std::vector<ImapClient::Outgoing> outgoing;
  for (Sending& sending : ready) {
    messages.push_back(
        MakeMessage(sending.part, sending.reference ? &sending.source : nullptr, sending.digest));
    EmlStream* message = messages.back().get();
    if (!message->Open()) return Unsent(ready, alone);
    outgoing.push_back(ImapClient::Outgoing{
        message->length(),
        [message](char* buffer, size_t size) { return message->Read(buffer, size); }});
  }
  long long part_bytes = 0;
  for (const Sending& sending : ready) part_bytes += sending.part.size;
  if (!context_.TakeBudget(true, part_bytes)) return Unsent(ready, alone);
  TransferProgress& progress = *context_.progress;
  long long bytes = 0;
  for (const ImapClient::Outgoing& message : outgoing) bytes += message.length;
  const FileInfo& first = ready.front().part;
  progress.BeginUpload(first.name, static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes),
                       ready.front().remote, first.part, first.total_part);
  const bool ok = client.AppendMany(context_.mailbox(), outgoing, context_.running);
  progress.EndUpload();
  if (!ok) {
    if (!Refused(client)) client.Close();
    return Unsent(ready, alone);
  }
  context_.MarkMailboxChanged();
  for (const Sending& sending : ready) PartStored(store, sending.part, sending.remote);
  return static_cast<int>(ready.size());
}

int UploadWorker::Unsent(const std::vector<Sending>& ready, std::vector<FileInfo>& alone) {
  for (const Sending& sending : ready) alone.push_back(sending.part);
  return 0;
}

// What sending a queued part needs: its message's fields, where it came from, and the digest its
// bytes must have. False when the catalog could not say.
bool UploadWorker::Prepare(CatalogStore& store, FileInfo& part, Sending& sending) {
  Address(part);
  // The staged copy is found by the file, wherever the disk has moved it meanwhile.
  if (part.local_fn.empty()) part.local_fn = context_.StagingPathOf(part.path);
  sending.part = part;
  sending.remote = DiskToLocal(part.path);
  return store.GetSourceIdentity(part.file_id, sending.source, sending.reference) &&
         store.GetPartDigest(part.file_id, part.part, sending.digest);
}

// A part message goes from the account to itself.
void UploadWorker::Address(FileInfo& part) const {
  part.from = part.to = context_.account.user;
  part.kind = 1;
}

// The part's message, made as it is read: its bytes must have `digest`, and a file read where
// the user keeps it (`source` given) must still be that file once its last byte is read.
std::unique_ptr<EmlStream> UploadWorker::MakeMessage(const FileInfo& part,
                                                     const SourceIdentity* source,
                                                     const std::string& digest) {
  auto message = std::make_unique<EmlStream>(part, 0, context_.cipher.get());
  message->expected_digest = digest;
  if (source != nullptr)
    message->check_at_end = [identity = *source](int fd) {
      SourceIdentity now;
      return StagedSource::Identify(fd, now) && now == identity;
    };
  return message;
}

int64_t UploadWorker::StoredBytes(const FileInfo& part) {
  std::lock_guard<std::mutex> guard(lock_);
  auto left = left_.find(part.file_id);
  return left == left_.end() ? 0 : part.total_size - left->second;
}

bool UploadWorker::Refused(const ImapClient& client) {
  return client.RefusedForSize() || client.RefusedForQuota() || client.last_code() == "LIMIT";
}

UploadWorker::Outcome UploadWorker::ServePart(FileInfo& part, ImapClient& client) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  int state = kPartQueued;
  if (!store.GetPartState(part.file_id, part.part, state)) return Outcome::kRetry;
  const std::pair<int, int> key{part.file_id, part.part};
  if (state != kPartQueued) {
    // The file was deleted while the part waited (nothing of it may reach the mailbox), or the
    // scan found the part already there (a try whose answer was lost).
    Finish(store, part, false);
    Forget(key);
    VLOG(LOG_DEBUG, "upload file:%s part %d dropped (state %d)", part.name.c_str(), part.part,
         state);
    return Outcome::kDone;
  }
  if (!part.mail_id.empty()) {
    Address(part);
    return StoreAgain(store, part, client);
  }
  Sending sending;
  if (!Prepare(store, part, sending)) return Outcome::kRetry;
  const std::string& disk_path = part.path;
  if (sending.reference && !StagedSource::Unchanged(part.local_fn, sending.source)) {
    FailFile(store, part, disk_path, StagedSource::kChanged);
    return Outcome::kDone;
  }
  // A part that waits for a session is not a part that failed: no backoff of its own.
  if (!context_.EnsureTransferSession(client)) return Outcome::kNoSession;
  const Outcome found = FindUnanswered(store, part, client, sending.remote);
  if (found != Outcome::kNoSession) return found;
  // Waits for the next day when the part does not fit in what is left of today's budget.
  if (!context_.TakeBudget(true, part.size)) return Outcome::kNoSession;
  bool changed = false;
  std::string header;
  if (!UploadPart(client, part, sending.remote, sending.reference ? &sending.source : nullptr,
                  sending.digest, changed, header)) {
    // The server asked for a pause: the part waits for it, nothing failed.
    if (!changed && client.last_pause().asked) return Outcome::kNoSession;
    if (!changed && client.RefusedForSize()) return CutSmaller(store, part, sending, client);
    if (Refused(client) || changed) {
      const bool full = !changed && client.RefusedForQuota();
      FailFile(store, part, disk_path, changed ? StagedSource::kChanged : client.last_answer());
      if (full)
        context_.NoteMailboxFull(client, false);  // after the reason is taken: it asks again
      return Outcome::kDone;
    }
    std::lock_guard<std::mutex> guard(lock_);
    part_backoff_[key].Fail(context_.SteadyNow());
    VLOG(LOG_DEBUG, "upload file:%s part %d error", part.name.c_str(), part.part);
    return Outcome::kRetry;
  }
  PartStored(store, part, sending.remote);
  if (!client.appended_uid().empty() && client.appended_validity() == context_.mailbox_validity)
    IndexStored(store, client.appended_uid(), header);
  return Outcome::kDone;
}

UploadWorker::Outcome UploadWorker::FindUnanswered(CatalogStore& store, FileInfo& part,
                                                   ImapClient& client, const std::string& remote) {
  Unanswered earlier;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = unanswered_.find({part.file_id, part.part});
    if (found == unanswered_.end()) return Outcome::kNoSession;
    earlier = found->second;
  }
  const std::string header = MakeMessage(part, nullptr, "")->header();
  const std::string id = EmlWriter(part).MessageId();
  // A mailbox made anew since has other UIDs: the whole of it is searched.
  const unsigned long long first = client.uidvalidity() == earlier.validity ? earlier.first : 1;
  std::vector<std::string> uids;
  if (!client.SearchHeader("Message-ID", id, first, uids)) {
    if (!Refused(client)) client.Close();
    return Outcome::kRetry;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    unanswered_.erase({part.file_id, part.part});
  }
  std::string uid, digest;
  if (!store.GetPartDigest(part.file_id, part.part, digest)) return Outcome::kRetry;
  if (!FindOwnPart(client, part, header, digest, uids, uid)) {
    if (!Refused(client)) client.Close();
    return Outcome::kRetry;
  }
  if (uid.empty()) return Outcome::kNoSession;
  VLOG(LOG_INFO, "part %d of %s was stored by a try whose answer was lost (UID %s)", part.part,
       part.path.c_str(), uid.c_str());
  PartStored(store, part, remote);
  if (client.uidvalidity() == context_.mailbox_validity) IndexStored(store, uid, header);
  return Outcome::kDone;
}

// A Message-ID is only a hint: anyone who can write to the mailbox can give a message any id.
// The found message counts as the part only when its own metadata names this very part and its
// bytes have the part's digest (a header can be copied onto other bytes).
bool UploadWorker::FindOwnPart(ImapClient& client, const FileInfo& part, const std::string& header,
                               const std::string& digest, const std::vector<std::string>& uids,
                               std::string& uid) {
  IndexedMessage mine;
  if (!MailboxScan::ReadHeader("", header, mine, context_.cipher.get())) return true;
  for (const std::string& candidate : uids) {
    std::string text;
    if (!client.GetHeader(candidate, text)) {
      if (!client.IsConnected()) return false;
      continue;  // gone meanwhile, or a header no part of ours has
    }
    IndexedMessage found;
    if (MailboxScan::ReadHeader(candidate, text, found, context_.cipher.get()) &&
        found.kind == mine.kind && SamePart(found.meta, mine.meta)) {
      const int holds = HoldsPart(client, part, candidate, digest);
      if (holds < 0) return false;
      if (holds > 0) {
        uid = candidate;
        return true;
      }
      VLOG(LOG_WARNING, "message %s carries the part's header but other bytes", candidate.c_str());
      continue;
    }
    VLOG(LOG_WARNING, "message %s carries a part's id but not its metadata", candidate.c_str());
  }
  return true;
}

int UploadWorker::HoldsPart(ImapClient& client, const FileInfo& part, const std::string& uid,
                            const std::string& digest) {
  if (digest.empty()) return 1;  // recorded before parts had digests: the metadata has to do
  FileDescriptor fd(open(context_.home.TempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() < 0) return -1;
  FileInfo stored = part;
  stored.mail_id = uid;
  std::string reason;
  const PartFetch::Outcome fetched = PartFetch::Run(
      client, stored, part.file_id, fd.get(), context_.running, reason, context_.cipher.get());
  if (fetched == PartFetch::Outcome::kRetry && !client.IsConnected()) return -1;
  if (fetched != PartFetch::Outcome::kWritten) return 0;
  Md5Digest md5;
  std::vector<char> block(EmlWriter::kReadBlock);
  long long at = RemoteInput::PartOffset(part);
  for (long long left = part.size; left > 0;) {
    const ssize_t n = pread(fd.get(), block.data(),
                            static_cast<size_t>(std::min<long long>(left, block.size())), at);
    if (n <= 0) return -1;
    md5.Update(std::string_view(block.data(), static_cast<size_t>(n)));
    at += n;
    left -= n;
  }
  return md5.Text() == digest ? 1 : 0;
}

void UploadWorker::NoteUnanswered(const FileInfo& part, const ImapClient& client,
                                  unsigned long long first) {
  std::lock_guard<std::mutex> guard(lock_);
  unanswered_[{part.file_id, part.part}] = Unanswered{first, client.uidvalidity()};
}

void UploadWorker::IndexStored(CatalogStore& store, const std::string& uid,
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

// The server refused the part for its size: the file is cut again, all its parts of one smaller
// size, so that every installation finds each part's place in the file as before. It becomes a
// new file of the disk (a new id: its stored parts of the old cut must never pass for parts of
// the new one), and those stored parts leave the mailbox like a cancelled upload's.
UploadWorker::Outcome UploadWorker::CutSmaller(CatalogStore& store, FileInfo& part,
                                               const Sending& sending, const ImapClient& client) {
  const long long announced = static_cast<long long>(client.append_limit());
  // What the announced limit holds, else half: refusals halve it until the server takes one.
  const int64_t fits = announced > 0 ? EmlWriter::PartBytesWithin(announced) : 0;
  int64_t size = fits > 0 && fits < part.size ? fits : part.size / 2;
  size -= size % Base64::kLineBytes;
  if (size < kMinPartBytes) {
    FailFile(store, part, part.path, client.last_answer());
    return Outcome::kDone;
  }
  // Files added later are cut to fit at once.
  context_.NoteAppendLimit(announced > 0 ? announced : size * 4 / 3 + EmlWriter::kMessageOverhead,
                           announced <= 0);
  FileInfo file = part;
  std::vector<std::string> part_md5s;
  if (!EmlWriter::GetFileDigest(part.local_fn, size, file.total_size, file.time, file.md5,
                                part_md5s) ||
      context_.StoredDigest(file.md5) != part.md5 ||
      (sending.reference && !StagedSource::Unchanged(part.local_fn, sending.source))) {
    FailFile(store, part, part.path, StagedSource::kChanged);
    return Outcome::kDone;
  }
  file.md5 = part.md5;
  file.size = size;
  file.time = part.time;
  if (!RecordCut(store, part, file, sending, part_md5s)) return Outcome::kRetry;
  VLOG(LOG_INFO, "%s: the server took no part of %lld bytes; cut again into parts of %lld",
       part.path.c_str(), static_cast<long long>(part.size), static_cast<long long>(size));
  context_.MarkMailboxChanged();
  context_.RefreshTree();
  return Outcome::kDone;
}

// In one unit of work, once for the file: parts refused in parallel find it cut already.
bool UploadWorker::RecordCut(CatalogStore& store, const FileInfo& part, FileInfo& file,
                             const Sending& sending, const std::vector<std::string>& part_md5s) {
  CatalogBatch together(store);
  int state = kPartQueued;
  if (!store.GetPartState(part.file_id, part.part, state)) return false;
  if (state == kPartQueued) {
    Forget({part.file_id, part.part});
    if (!store.AddCancelledUpload(part.file_id, ContentKey(part.md5, part.total_size)) ||
        !store.SetFileStatById(part.file_id, kPartDeleted) ||
        !store.AddFile(file, true, sending.reference ? &sending.source : nullptr, &part_md5s) ||
        !store.AddUpFolderCount())
      return false;
  }
  return Finish(store, part, false) && together.Commit();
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
  if (!context_.EnsureTransferSession(client) || !context_.TakeBudget(false, part.size) ||
      !context_.TakeBudget(true, part.size))
    return Outcome::kNoSession;
  const std::string copy = CreateUniqueFile(context_.home.TempDir(), "again", ".part");
  FileDescriptor fd(copy.empty() ? -1 : open(copy.c_str(), O_RDWR | O_CLOEXEC));
  std::string reason;
  bool ok =
      fd.get() >= 0 && PartFetch::Run(client, part, old_id, fd.get(), context_.running, reason,
                                      context_.cipher.get()) == PartFetch::Outcome::kWritten;
  fd.Close();
  bool changed = false;
  const std::string remote = DiskToLocal(part.path);
  part.local_fn = copy;
  std::string header;
  ok = ok && UploadPart(client, part, remote, nullptr, "", changed, header);
  if (!copy.empty()) unlink(copy.c_str());
  if (!ok) {
    VLOG(LOG_DEBUG, "part %d of %s not stored again: %s", part.part, part.path.c_str(),
         reason.c_str());
    std::lock_guard<std::mutex> guard(lock_);
    part_backoff_[{part.file_id, part.part}].Fail(context_.SteadyNow());
    return Outcome::kRetry;
  }
  PartStored(store, part, remote);
  return Outcome::kDone;
}

void UploadWorker::PartStored(CatalogStore& store, const FileInfo& part,
                              const std::string& remote) {
  Forget({part.file_id, part.part});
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
UploadWorker::Recorded UploadWorker::RecordStored(CatalogStore& store, const FileInfo& part) {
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

void UploadWorker::Forget(const std::pair<int, int>& key) {
  std::lock_guard<std::mutex> guard(lock_);
  part_backoff_.erase(key);
}

bool UploadWorker::Finish(CatalogStore& store, const FileInfo& part, bool counted) {
  if (store.FinishUpdateFile(part, counted)) return true;
  // The queue row stays: the part is sent again, or the scan finds it stored first.
  VLOG(LOG_ERROR, "part %d of %s: the catalog could not record its end: %s", part.part,
       part.name.c_str(), store.last_error().c_str());
  return false;
}

void UploadWorker::FailFile(CatalogStore& store, const FileInfo& part, const std::string& disk_path,
                            const std::string& reason) {
  if (!RecordFailure(store, part, disk_path, reason)) return;
  context_.MarkMailboxChanged();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = part_backoff_.begin(); it != part_backoff_.end();)
      it = it->first.first == part.file_id ? part_backoff_.erase(it) : std::next(it);
  }
  unlink(part.local_fn.c_str());  // the staged name only, never the user's file it links to
  context_.RefreshTree();
  context_.FileEnded(FinishedTransfer{part.name, part.total_size, context_.Now(), true, false,
                                      reason, DiskToLocal(disk_path), part.file_id});
}

// Checked and marked in one unit of work: parts of one file fail in parallel, and the user
// hears of the file once. False when another part failed it already.
bool UploadWorker::RecordFailure(CatalogStore& store, const FileInfo& part,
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
  if (!store.SetFileStatById(part.file_id, kPartDeleted) || !store.AddUpFolderCount())
    VLOG(LOG_ERROR, "%s: the catalog could not record the failure: %s", disk_path.c_str(),
         store.last_error().c_str());
  Finish(store, part, false);
  if (!together.Commit())
    VLOG(LOG_ERROR, "%s: the catalog could not record the failure: %s", disk_path.c_str(),
         store.last_error().c_str());
  return true;
}

// The message is made while it is sent: no message file, one pass over the part's bytes. Once
// the part's last byte is read, before the message is complete, its bytes must have the digest
// recorded when the file was added, and a file read where the user keeps it must still be the
// file added: bytes of a file that changed never make a stored part, even when its size and
// time were put back.
bool UploadWorker::UploadPart(ImapClient& client, FileInfo& part, const std::string& remote_path,
                              const SourceIdentity* source, const std::string& digest,
                              bool& changed, std::string& header) {
  std::unique_ptr<EmlStream> stream = MakeMessage(part, source, digest);
  EmlStream& message = *stream;
  if (!message.Open()) {
    VLOG(LOG_ERROR, "cannot read %s for part %d", part.local_fn.c_str(), part.part);
    return false;
  }
  TransferProgress& progress = *context_.progress;
  progress.BeginUpload(part.name, static_cast<uint32_t>(message.length()),
                       static_cast<uint32_t>(part.size), remote_path, part.part, part.total_part);
  progress.SetFile(true, context_.account.user, part.file_id, part.total_size, StoredBytes(part));
  VLOG(LOG_DEBUG, "begin upload file %s part %d", part.name.c_str(), part.part);
  header = message.header();
  // The lowest UID the message can get, for a search should the answer be lost.
  const unsigned long long first = std::max<unsigned long long>(client.uidnext(), 1);
  bool ok = client.AppendFrom(
      context_.mailbox(), message.length(),
      [&](char* buffer, size_t size) { return message.Read(buffer, size); }, context_.running);
  if (!ok && client.append_unanswered()) NoteUnanswered(part, client, first);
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
