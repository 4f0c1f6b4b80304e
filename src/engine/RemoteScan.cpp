// Reconciliation of the catalog with the mailbox, at the start of every download step.
#include <unistd.h>

#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/RemoteInput.h"
#include "engine/SyncEngine.h"
#include "message/EmlReader.h"
#include "message/FolderTable.h"

namespace {

constexpr size_t kMaxFolderTable = 256u << 20;

}  // namespace

bool SyncEngine::RemoteScan() {
  const unsigned long changes_at_start = mailbox_changes_;
  // A session that stayed open sees other sessions' appends and expunges only after a command.
  if (download_client_.IsConnected()) {
    download_client_.Noop();
  } else {
    EnsureMailbox(download_client_);
  }
  std::set<std::string> remote;
  if (!download_client_.FetchUidList(remote)) return false;
  CatalogStore store(account_.id, notifier_, home_);
  std::map<std::string, int> local;
  store.GetAllMailId(local);
  DropVanishedParts(store, remote, local);
  for (const std::string& uid : remote) {
    if (local.count(uid) != 0 || skipped_uids_.count(uid) != 0) continue;
    std::string table_uid;
    if (store.GetFolderTableMailId(table_uid) && table_uid == uid) continue;
    ScanResult result = ScanMessage(store, uid);
    if (result == ScanResult::kEndPass) return false;
    if (result == ScanResult::kSkip) skipped_uids_.insert(uid);
  }
  RefreshTree();
  scanned_changes_ = changes_at_start;
  scanned_once_ = true;
  return true;
}

// Stored parts whose messages left the mailbox leave the catalog too.
void SyncEngine::DropVanishedParts(CatalogStore& store, const std::set<std::string>& remote,
                                   const std::map<std::string, int>& local) {
  const std::string staging = home_.StagingPath(account_.user) + "/";
  for (const auto& [uid, state] : local) {
    if (uid.empty() || state != kPartStored || remote.count(uid) != 0) continue;
    // The row goes even when its file's name row went with an earlier part of the same file.
    FileInfo part;
    store.GetFileByMailId(uid, part);
    VLOG(LOG_DEBUG, "remote doesn't exist,delete it, mid:%s,fn:%s", uid.c_str(), part.name.c_str());
    // Only a staged copy is ever deleted here, never a path outside the staging folder.
    if (part.local_fn.compare(0, staging.size(), staging) == 0 &&
        part.local_fn.find("/../") == std::string::npos)
      unlink(part.local_fn.c_str());
    store.DelFile(uid);
  }
}

// One message the catalog does not know. A message that is not ours, or whose metadata cannot
// be trusted, is skipped for the life of the engine instead of stopping every later UID.
SyncEngine::ScanResult SyncEngine::ScanMessage(CatalogStore& store, const std::string& uid) {
  auto known = folder_table_versions_.find(uid);
  if (known != folder_table_versions_.end()) return ScanFolderTable(store, uid, known->second);
  if (!download_client_.IsConnected()) EnsureMailbox(download_client_);
  std::string header;
  if (!download_client_.GetHeader(uid, header)) {
    if (!download_client_.IsConnected()) return ScanResult::kEndPass;
    VLOG(LOG_ERROR, "message %s cannot be read, skipped", uid.c_str());
    return ScanResult::kSkip;
  }
  if (header.find("X-vlq-info:") == std::string::npos) {
    VLOG(LOG_ERROR, "message %s is not a storage message, skipped", uid.c_str());
    return ScanResult::kSkip;
  }
  EmlReader reader;
  reader.ParseText(header);
  FileInfo meta;
  reader.GetMeta(meta);
  meta.mail_id = uid;
  if (meta.kind != 1) {
    folder_table_versions_[uid] = meta.file_id;
    return ScanFolderTable(store, uid, meta.file_id);
  }
  if (!RemoteInput::IsSafePart(meta) || !RemoteInput::IsDigestText(meta.md5)) {
    VLOG(LOG_ERROR, "message %s has unusable metadata (file %d part %d/%d), skipped", uid.c_str(),
         meta.file_id, meta.part, meta.total_part);
    return ScanResult::kSkip;
  }
  meta.stat = kPartStored;
  return store.AddFile(meta, false) ? ScanResult::kNext : ScanResult::kEndPass;
}

// Local changes not yet in the mailbox: the counter, and parts still waiting for upload (a
// newer table taken over now would drop their file's name row).
int SyncEngine::PendingChanges(CatalogStore& store) {
  int up_count = 0, queued = 0;
  store.GetUpFolderCount(up_count);
  store.CountQueuedParts(queued);
  return up_count + queued;
}

SyncEngine::ScanResult SyncEngine::ScanFolderTable(CatalogStore& store, const std::string& uid,
                                                   int version) {
  FolderTaskInfo task;
  store.GetFolderTask(task);
  if (PendingChanges(store) != 0) return ScanResult::kNext;
  if (version > task.file_id) {
    VLOG(LOG_DEBUG, "download folderinfo, mail_id:%s,file_id:%d,local file_id:%d", uid.c_str(),
         version, task.file_id);
    if (ApplyFolderTable(uid)) RefreshTree();
  } else if (version < task.file_id) {
    if (!download_client_.IsConnected()) EnsureMailbox(download_client_);
    VLOG(LOG_DEBUG, "delete old folderinfo,mail_id:%s,file_id:%d", uid.c_str(), version);
    download_client_.DeleteMessages({uid});
  }
  return ScanResult::kNext;
}

bool SyncEngine::ApplyFolderTable(const std::string& uid) {
  if (!download_client_.IsConnected()) EnsureMailbox(download_client_);
  std::string text;
  if (!download_client_.FetchMessage(uid, text, kMaxFolderTable)) return false;
  std::vector<FolderInfo> folders;
  std::vector<FileNameInfo> files;
  FileInfo meta;
  if (!FolderTable::ParseFolderTable(text, folders, files, meta)) return false;
  if (!ValidFolderTable(folders, files)) {
    VLOG(LOG_ERROR, "folder table %s refused: a name would leave its folder", uid.c_str());
    skipped_uids_.insert(uid);
    return false;
  }
  CatalogStore store(account_.id, notifier_, home_);
  FolderTaskInfo task;
  store.GetFolderTask(task);
  const int pending = PendingChanges(store);
  const int remote = meta.file_id;
  if (pending == 0 && (remote > task.file_id || (remote == task.file_id && task.mail_id.empty())))
    store.ReplaceFolderTable(uid, remote, folders, files);
  for (const FolderInfo& folder : folders) CreateDirectoryTree(StagingPathOf(folder.full_name));
  return true;
}

// Every name must stay one path component and every full name a chain of them.
bool SyncEngine::ValidFolderTable(const std::vector<FolderInfo>& folders,
                                  const std::vector<FileNameInfo>& files) {
  bool has_root = false;
  for (const FolderInfo& folder : folders) {
    bool root = folder.id == 1;
    has_root = has_root || root;
    if (root ? folder.full_name != "\\" || folder.name != "\\"
             : !RemoteInput::IsSafeName(folder.name) ||
                   !RemoteInput::IsSafeFullName(folder.full_name))
      return false;
  }
  if (!has_root) return false;
  for (const FileNameInfo& file : files) {
    if (!RemoteInput::IsSafeName(file.file_name)) return false;
  }
  return true;
}
