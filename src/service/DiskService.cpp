/*
 * Carries out single operations on an account's disk for the front ends: quota, purge, comparing
 * and replacing files, and the transfer queue. Changes to the tree and work with the mailbox go
 * through the engine, while queue and catalog lookups open a store for the length of one call.
 * Outcomes mostly come back as a ServiceResult, with numbers and flags in reference parameters.
 * Replacing a file takes several calls that find the same copy through the name ReplacementOf
 * derives.
 */
#include "service/DiskService.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "catalog/CatalogStore.h"
#include "engine/RemoteInput.h"
#include "engine/SyncEngine.h"
#include "mail/ImapClient.h"
#include "message/EmlWriter.h"
#include "service/DiskCheck.h"
#include "service/DiskEngine.h"

// The queue lists parts, so the distinct file ids are counted: parts 1 to 3 of file 7 and one part
// of file 9 make 2 files.
size_t QueueSnapshot::UploadFiles() const {
  std::set<int> files;
  for (const FileInfo& part : uploads) files.insert(part.file_id);
  return files.size();
}

// The local path counts as well as the id, so one file being downloaded to two places is two
// downloads.
size_t QueueSnapshot::DownloadFiles() const {
  std::set<std::pair<int, std::string>> files;
  for (const FileInfo& part : downloads) files.insert({part.file_id, part.local_path});
  return files.size();
}

DiskService::DiskService(DiskEngine& disk, UserNotifier* notifier)
    : DiskService(disk.core(), notifier) {}

bool DiskService::IsStorableName(const std::string& name) {
  return RemoteInput::IsStorableName(name);
}

int DiskService::account_id() const { return engine_.account().id; }

// Opens a session of its own for the question. The two numbers are to be used only when the result
// is ok.
ServiceResult DiskService::Quota(long long& used_kib, long long& limit_kib) {
  ImapClient client;
  if (!engine_.OpenSession(client)) return ServiceResult::Unreached(client.error());
  if (!client.GetQuota(EngineContext::MailboxOf(engine_.account()), used_kib, limit_kib)) {
    // A session lost on the way is not a server without quotas.
    if (!client.IsConnected()) return ServiceResult::Unreached(client.error());
    return ServiceResult::Failed(ServiceCode::kNoQuota, {}, client.last_answer());
  }
  return {};
}

DiskService::Freed DiskService::LastFreed() {
  AccountStore store(account_id(), notifier_, engine_.home());
  const int id = account_id();
  return Freed{store.GetAccountState(AccountStore::kFreedBefore, id, 0),
               store.GetAccountState(AccountStore::kFreedAfter, id, 0),
               store.GetAccountState(AccountStore::kFreedAt, id, 0)};
}

ServiceResult DiskService::Purge(size_t& deleted) {
  deleted = 0;
  // The scan comes first so that the index read below reflects the mailbox as it is now. When it
  // fails, the connection error separates a mailbox that was not reached from trouble on this
  // side.
  if (!engine_.RemoteScan()) {
    const NetError why = engine_.connection_error();
    return why != NetError::kNone ? ServiceResult::Unreached(why)
                                  : ServiceResult::Failed(ServiceCode::kCatalog);
  }
  MailboxIndex index(account_id(), notifier_);
  std::vector<std::string> uids;
  // The uids of all four kinds are collected before anything is deleted, so an index that cannot
  // be read ends the purge with the mailbox untouched.
  for (int kind : {kMessagePart, kMessageTable, kMessageTableSetAside, kMessageChange}) {
    std::vector<IndexedMessage> messages;
    if (!index.GetIndexedMessages(kind, messages))
      return ServiceResult::Catalog(false, index.last_error());
    for (const IndexedMessage& message : messages) uids.push_back(message.uid);
  }
  ImapClient client;
  if (!engine_.OpenSession(client)) return ServiceResult::Unreached(client.error());
  if (!client.DeleteMessages(uids))
    return ServiceResult::Failed(ServiceCode::kMailboxKept, {}, client.last_answer());
  // Counts the messages the server was asked to delete, and is set only once that call succeeded;
  // on the failures above it stays 0.
  deleted = uids.size();
  return {};
}

int DiskService::FileId(const std::string& disk_path) {
  TreeStore tree(account_id(), notifier_);
  FileInfo file;
  // 0 stands for a failed lookup as well as for a path without a file.
  return tree.GetFileInfo(disk_path, file) ? file.file_id : 0;
}

ServiceResult DiskService::Differs(const std::string& local, const std::string& disk_path,
                                   bool& differs) {
  TreeStore tree(account_id(), notifier_);
  FileInfo file;
  if (!tree.GetFileInfo(disk_path, file))
    return ServiceResult::Failed(ServiceCode::kNotFound, disk_path, tree.last_error());
  int64_t size = 0, time = 0;
  std::string md5;
  if (!EmlWriter::GetFileDigest(local, size, time, md5))
    return ServiceResult::Failed(ServiceCode::kUnreadable, local, strerror(errno));
  // The size is compared first and settles most of the clear cases. The local digest goes through
  // StoredDigest because the catalog's value has to be compared in the form the engine stores. On
  // the failures above, `differs` is left as the caller set it.
  differs = size != file.total_size || engine_.StoredDigest(md5) != file.md5;
  return {};
}

std::string DiskService::ReplacementOf(const std::string& disk_path) {
  const size_t slash = disk_path.rfind('\\');
  // The copy lies in the same folder as the file: "\a\b.txt" becomes "\a\.velquor-update.b.txt".
  // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the prefix goes before the
  // whole name.
  return disk_path.substr(0, slash + 1) + ".velquor-update." + disk_path.substr(slash + 1);
}

ServiceResult DiskService::SwapReplacement(const std::string& disk_path) {
  const std::string copy = ReplacementOf(disk_path);
  FileEntry entry;
  const bool stored = engine_.GetItem(copy, entry) && entry.state != kPartQueued;
  // The old file may have gone meanwhile (a queued upload whose file changed): the copy still
  // takes its name.
  const bool old_gone = !engine_.ItemExists(disk_path) || engine_.DeleteFile(disk_path);
  if (stored && old_gone && engine_.Move(copy, disk_path) == 0) return {};
  // A swap that was not made drops the copy. The caller still gets a failure when the drop
  // succeeds, so ok means only that the copy has taken the name.
  const ServiceResult dropped = DropReplacement(disk_path);
  return dropped.ok() ? ServiceResult::Failed(ServiceCode::kNotFound, copy) : dropped;
}

ServiceResult DiskService::DropReplacement(const std::string& disk_path) {
  const std::string copy = ReplacementOf(disk_path);
  // A copy that is not there counts as dropped, so calling this again does no harm.
  if (!engine_.ItemExists(copy) || engine_.DeleteFile(copy)) return {};
  return ServiceResult::Failed(ServiceCode::kCatalog, copy);
}

ServiceResult DiskService::ReadQueue(int account_id, UserNotifier* notifier, QueueSnapshot& queue) {
  QueueStore store(account_id, notifier);
  // Cleared first, so nothing from an earlier call remains. The reads below stop at the first that
  // fails, which leaves the later fields empty.
  queue = QueueSnapshot{};
  return ServiceResult::Catalog(store.GetUpTasks(queue.uploads) &&
                                    store.GetDownTasks(queue.downloads) &&
                                    store.GetUpFolderCount(queue.pending_tables),
                                store.last_error());
}

ServiceResult DiskService::ReadQueue(QueueSnapshot& queue) {
  return ReadQueue(account_id(), notifier_, queue);
}

ServiceResult DiskService::DropDownloads(const std::vector<std::string>& disk_paths,
                                         size_t& dropped) {
  dropped = 0;
  CatalogStore store(account_id(), notifier_);
  // Each path is resolved before any download is dropped, so one unknown path returns with the
  // queue unchanged.
  std::set<int> ids;
  for (const std::string& path : disk_paths) {
    FileInfo file;
    if (!store.GetFileInfo(path, file)) return ServiceResult::Failed(ServiceCode::kNotFound, path);
    ids.insert(file.file_id);
  }
  std::vector<FileInfo> downloads;
  if (!store.GetDownTasks(downloads)) return ServiceResult::Catalog(false, store.last_error());
  std::set<std::pair<int, std::string>> seen;
  for (const FileInfo& task : downloads) {
    // No paths means no filter: an empty list drops every download in the queue.
    if (!ids.empty() && ids.count(task.file_id) == 0) continue;
    // Tasks are parts, but DropDownload takes a file and its local path. Three parts going to one
    // place lead to one call and add 1 to `dropped`.
    if (!seen.insert({task.file_id, task.local_path}).second) continue;
    if (!store.DropDownload(task.file_id, task.local_path))
      return ServiceResult::Failed(ServiceCode::kCatalog, task.name, store.last_error());
    // Counted one by one, so after a failure the caller still learns how many downloads had
    // already been dropped.
    ++dropped;
  }
  return {};
}

ServiceResult DiskService::Check(DiskCheck& check) {
  CatalogStore store(account_id(), notifier_);
  // The store is gone once this returns, so `check` must not keep a reference to it.
  return ServiceResult::Catalog(check.Run(store), store.last_error());
}
