/*
 * Carries out what a user asks of the disk: listing, adding, moving, deleting and queueing
 * transfers. Questions are answered from the folder tree in memory, while changes go to the
 * catalog. Most changes run inside Change, which makes them in one batch and then refreshes the
 * tree; AddFile writes its row directly and inserts the entry itself. The reason for a refusal is
 * kept per thread, so LastRefusal must be read on the thread that made the call.
 */
#include "engine/DiskOperations.h"

#include <algorithm>
#include <ctime>

#include "app/LocalName.h"
#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogBatch.h"
#include "catalog/CatalogStore.h"
#include "crypto/DiskCipher.h"
#include "engine/EngineContext.h"
#include "engine/RemoteInput.h"
#include "engine/StagedSource.h"
#include "message/EmlWriter.h"

namespace {

// The calling thread's last refusal: front-end threads call the operations side by side.
thread_local DiskRefusal last_refusal = DiskRefusal::kNone;

bool Split(const std::string& path, std::string& folder, std::string& name) {
  return CatalogStore::SplitPath(path, folder, name);
}

}  // namespace

DiskRefusal DiskOperations::LastRefusal() { return last_refusal; }

// Returns false in every case, so a caller can record the reason and fail in one statement.
bool DiskOperations::Refuse(DiskRefusal why) {
  last_refusal = why;
  return false;
}

// Clears the reason of the thread's previous operation. Change relies on this: it fills in
// kCatalog only where no reason has been set yet.
void DiskOperations::Begin() { last_refusal = DiskRefusal::kNone; }

// Meant for a path already known to be occupied: whatever is not a folder is reported as a file.
DiskRefusal DiskOperations::Taken(const std::string& path) const {
  return FolderExists(path) ? DiskRefusal::kFolderExists : DiskRefusal::kFileExists;
}

void DiskOperations::CopyTree(FolderTree::Map& tree) const { tree = context_.tree.Copy(); }

void DiskOperations::ListFolder(const std::string& full_name,
                                FolderTree::Children& children) const {
  context_.tree.List(full_name, children);
}

bool DiskOperations::GetItem(const std::string& path, FileEntry& entry) const {
  return context_.tree.GetItem(path, entry);
}

int DiskOperations::GetItemKind(const std::string& path) const {
  FileEntry entry;
  return GetItem(path, entry) ? entry.kind : -1;
}

bool DiskOperations::ItemExists(const std::string& path) const { return GetItemKind(path) != -1; }

bool DiskOperations::FolderExists(const std::string& path) const {
  // The tree looks folders up by their full name with a closing backslash, while paths here come
  // without one.
  return context_.tree.HasFolder(path + "\\");
}

// Names the folder table cannot carry are refused before they reach the catalog, and so is a
// folder deeper than any installation reads: what is written here must read everywhere.
bool DiskOperations::CheckStorableName(const std::string& path, int folder_levels) {
  std::string folder, name;
  if (!Split(path, folder, name) || !RemoteInput::IsStorableName(name))
    return Refuse(DiskRefusal::kBadName);
  // `folder_levels` is what the operation adds below the parent: 0 for a file, 1 for a new folder.
  // A new folder whose path has three backslashes counts 3 - 1 + 1 = 3 levels.
  const long depth = std::count(path.begin(), path.end(), '\\') - 1 + folder_levels;
  if (depth > RemoteInput::kMaxDepth) return Refuse(DiskRefusal::kTooDeep);
  return true;
}

bool DiskOperations::AddFile(const std::string& path, const std::string& staged_path) {
  Begin();
  if (ItemExists(path)) return Refuse(Taken(path));
  std::string folder, name;
  if (!Split(path, folder, name) || !CheckStorableName(path)) return false;
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  FileInfo file;
  if (!store.GetFolderId(folder, file.folder_id)) {
    VLOG(LOG_ERROR, "GetFolderId %s3 err", path.c_str());
    return Refuse(DiskRefusal::kNotFound);
  }
  AccountInfo account;
  if (!store.GetAccountByUser(context_.account.user, account)) return Refuse(DiskRefusal::kCatalog);
  // The catalog refuses a part size outside 1 to 2047 MB; a server that takes only smaller
  // messages gets parts that fit.
  file.size = static_cast<int64_t>(account.part_size) * kBytesPerMb;
  const int64_t fits =
      EmlWriter::PartBytesWithin(store.GetAccountState(AccountStore::kAppendLimit, account.id, 0));
  // The smaller of the two sizes wins. A result under kMinPartBytes is ignored and the account's
  // own part size stays.
  if (fits >= kMinPartBytes) file.size = std::min(file.size, fits);
  // With a cipher set, a part must also stay within what DiskCipher takes, whatever the account
  // asks for.
  if (context_.cipher) file.size = std::min<int64_t>(file.size, DiskCipher::kMaxPartBytes);
  const std::string staged = staged_path.empty() ? context_.StagingPathOf(path) : staged_path;
  // A file read from where the user keeps it must be the same before and after its digest.
  const bool reference = StagedSource::IsReference(staged);
  SourceIdentity source;
  // The identity is taken before the digest and compared after it, and its size must equal the
  // bytes digested. A change in between refuses the file instead of queueing digests that do not
  // match it. Staged copies skip both checks.
  std::vector<std::string> part_md5s;
  if ((reference && !StagedSource::Identify(staged, source)) ||
      !EmlWriter::GetFileDigest(staged, file.size, file.total_size, file.time, file.md5,
                                part_md5s) ||
      (reference && (!StagedSource::Unchanged(staged, source) || source.size != file.total_size))) {
    VLOG(LOG_ERROR, "GetFileInfo %s err", path.c_str());
    return false;
  }
  file.md5 = context_.StoredDigest(file.md5);
  file.name = name;
  file.local_path = staged;
  file.from = file.to = context_.account.user;
  file.state = kPartQueued;
  if (!store.AddFile(file, true, reference ? &source : nullptr, &part_md5s)) {
    VLOG(LOG_ERROR, "AddFile %s3 err", path.c_str());
    return Refuse(DiskRefusal::kCatalog);
  }
  // The tree follows only after the catalog has accepted the row, so a failed add never shows in a
  // listing. FileQueued comes last, when both already know the file.
  context_.tree.Insert(folder, FileEntry{name, 1, file.total_size, file.time, kPartQueued});
  context_.TreeChanged();
  context_.FileQueued(path, true);
  return true;
}

bool DiskOperations::AddFolder(const std::string& path, int64_t time) {
  Begin();
  // A file of the same name would hide the folder in every listing.
  if (ItemExists(path)) return Refuse(Taken(path));
  VLOG(LOG_INFO, "begin add folder %s", path.c_str());
  std::string parent, name;
  if (!Split(path, parent, name) || !CheckStorableName(path, 1)) return false;
  // The parent is looked up inside the batch. The new folder and the raised count are committed
  // together or not at all.
  return Change("new folder " + path, [&](CatalogStore& store) {
    FolderInfo folder;
    folder.name = name;
    folder.time = time > 0 ? time : context_.Now();
    if (!store.GetFolderId(parent, folder.parent_id)) return Refuse(DiskRefusal::kNotFound);
    return store.AddFolder(folder) && folder.id != 0 && store.AddUpFolderCount();
  });
}

// Runs `change` in one batch and commits only if it returned true. A reason set by `change` is
// kept; any other failure is reported as kCatalog.
bool DiskOperations::Change(const std::string& what,
                            const std::function<bool(CatalogStore&)>& change) {
  bool done = false;
  {
    CatalogStore store(context_.account.id, context_.notifier, context_.home);
    CatalogBatch batch(store);
    done = change(store) && batch.Commit();
    if (!done) VLOG(LOG_ERROR, "%s: not made: %s", what.c_str(), store.last_error().c_str());
    if (!done && last_refusal == DiskRefusal::kNone) last_refusal = DiskRefusal::kCatalog;
  }
  // Runs after a failure too, and only once the block above has ended the batch and closed the
  // store.
  context_.RefreshTree();
  return done;
}

bool DiskOperations::DeleteFileInner(CatalogStore& store, const std::string& path) {
  VLOG(LOG_INFO, "begin delete file %s", path.c_str());
  std::string folder, name;
  FileInfo file;
  if (!Split(path, folder, name) || !store.GetFileInfo(path, file))
    return Refuse(DiskRefusal::kNotFound);
  // The file is only marked deleted here; its row is not removed by this call. Both steps belong
  // to the caller's batch.
  return store.SetFileState(path, kPartDeleted) && store.AddUpFolderCount();
}

bool DiskOperations::DeleteFile(const std::string& path) {
  Begin();
  return Change("delete " + path,
                [&](CatalogStore& store) { return DeleteFileInner(store, path); });
}

bool DiskOperations::CancelUpload(const std::string& path) {
  FileEntry entry;
  // Only a file whose entry is still queued can be cancelled; a folder or a file in another state
  // returns false with nothing changed.
  if (!GetItem(path, entry) || entry.kind != 1 || entry.state != kPartQueued) return false;
  // A file still uploading was never in a published folder table (those leave out files with
  // queued parts), so no other installation can name it.
  return Change("cancel " + path, [&](CatalogStore& store) {
    FileInfo file;
    // The file's id and digest must be read first, since the cancelled upload is recorded under
    // them. That record and the deletion share one batch, so neither stands without the other.
    return store.GetFileInfo(path, file) &&
           store.AddCancelledUpload(file.file_id, ContentKey(file.md5, file.total_size)) &&
           DeleteFileInner(store, path);
  });
}

bool DiskOperations::CancelDownload(int file_id, const std::string& local_path) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  return store.DropDownload(file_id, local_path);
}

// Works from the bottom up: children first, then the folder itself. The listing comes from the
// tree, which Change refreshes only after the batch. Each deleted item raises the count once, so a
// folder with two files raises it three times.
bool DiskOperations::DeleteFolderInner(CatalogStore& store, const std::string& path) {
  VLOG(LOG_INFO, "begin del folder %s", path.c_str());
  std::string parent, name;
  if (!Split(path, parent, name)) return false;
  FolderTree::Children children;
  bool ok = true;
  if (context_.tree.List(path + "\\", children)) {
    for (const auto& [child_name, entry] : children) {
      const std::string child = path + "\\" + child_name;
      // `ok` stands on the right so that the remaining children are still tried, and their
      // failures logged, after one has failed.
      ok =
          (entry.kind == 1 ? DeleteFileInner(store, child) : DeleteFolderInner(store, child)) && ok;
    }
  }
  // A folder goes only with everything in it: the batch undoes the rest otherwise.
  return ok && store.DelFolder(path) && store.AddUpFolderCount();
}

bool DiskOperations::DeleteFolder(const std::string& path) {
  Begin();
  return Change("delete " + path,
                [&](CatalogStore& store) { return DeleteFolderInner(store, path); });
}

int DiskOperations::Move(const std::string& source, const std::string& destination) {
  Begin();
  const int kind = GetItemKind(source);
  // Refuse gives false, so this and the similar returns below yield -1, with the reason kept for
  // LastRefusal.
  if (kind != 1 && kind != 2) return Refuse(DiskRefusal::kNotFound) ? 0 : -1;
  // This also refuses moving an item onto its own path, since the source is found there.
  if (ItemExists(destination)) return Refuse(Taken(destination)) ? 0 : -1;
  return (kind == 1 ? MoveFile(source, destination) : MoveFolder(source, destination)) ? 0 : -1;
}

bool DiskOperations::MoveFile(const std::string& source, const std::string& destination) {
  VLOG(LOG_INFO, "begin move file %s to %s", source.c_str(), destination.c_str());
  std::string folder, name, to_folder, to_name;
  if (!Split(destination, to_folder, to_name) || !Split(source, folder, name)) return false;
  FileEntry entry;
  if (!context_.tree.GetItem(source, entry)) return Refuse(DiskRefusal::kNotFound);
  if (!CheckStorableName(destination)) return false;
  // A file with its upload still queued cannot be moved; it has to leave that state first.
  if (entry.state == kPartQueued) return Refuse(DiskRefusal::kUploading);
  return Change("move " + source, [&](CatalogStore& store) {
    return store.MoveFile(source, destination) && store.AddUpFolderCount();
  });
}

bool DiskOperations::MoveFolder(const std::string& source, const std::string& destination) {
  VLOG(LOG_INFO, "begin move folder %s to %s", source.c_str(), destination.c_str());
  std::string parent, name, to_parent, to_name;
  if (!Split(destination, to_parent, to_name) || !Split(source, parent, name)) return false;
  if (!context_.tree.HasFolder(source + "\\")) return Refuse(DiskRefusal::kNotFound);
  // The whole subtree must fit at the new place: 1 for the folder plus the height below it. With
  // three backslashes in the destination and a height of 2, the depth is 3 - 1 + 3 = 5.
  if (!CheckStorableName(destination, 1 + context_.tree.Height(source + "\\"))) return false;
  return Change("move " + source, [&](CatalogStore& store) {
    return store.MoveFolder(source, destination) && store.AddUpFolderCount();
  });
}

int DiskOperations::DownloadFile(const std::string& path, const std::string& local_folder,
                                 bool replace) {
  Begin();
  std::string folder, name;
  // The name becomes part of a local path, so it is checked before it is joined to the target
  // folder.
  if (!Split(path, folder, name) || !RemoteInput::IsSafeName(name))
    return Refuse(DiskRefusal::kBadName) ? 0 : -1;
  std::string target = local_folder;
  // "/home/u" becomes "/home/u/", and an empty folder becomes "/", the root.
  if (target.empty() || target.back() != '/') target += '/';
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  // The reason is worked out only after the failure: a path the tree still knows points to the
  // catalog, any other was not found.
  if (!store.AddDownTask(path, target + LocalName::ToLocal(name), kDownloadSelector, replace))
    return Refuse(ItemExists(path) ? DiskRefusal::kCatalog : DiskRefusal::kNotFound) ? 0 : -1;
  context_.FileQueued(path, false);
  return 0;
}
