#pragma once

#include <functional>
#include <string>

#include "engine/FolderTree.h"
#include "service/DiskRefusal.h"

class CatalogStore;
struct EngineContext;

// The user's operations on one account's disk, checked against the engine's folder tree: they
// change the catalog at once and leave the mailbox work to the workers. Paths are disk paths,
// folders without the final backslash.
//
// Any front-end thread (the window's, its command threads, the command line); the catalog's
// transactions and the tree's lock keep them apart from the workers.
class DiskOperations {
 public:
  explicit DiskOperations(EngineContext& context) : context_(context) {}

  void CopyTree(FolderTree::Map& tree) const;
  void ListFolder(const std::string& full_name, FolderTree::Children& children) const;
  bool GetItem(const std::string& path, FileEntry& entry) const;
  int GetItemKind(const std::string& path) const;
  bool ItemExists(const std::string& path) const;
  bool FolderExists(const std::string& path) const;

  [[nodiscard]] bool AddFile(const std::string& path,
                             const std::string& staged_path = std::string());
  [[nodiscard]] bool AddFolder(const std::string& path, int64_t time = 0);
  [[nodiscard]] bool DeleteFile(const std::string& path);
  [[nodiscard]] bool DeleteFolder(const std::string& path);
  [[nodiscard]] int Move(const std::string& source, const std::string& destination);
  // Queues `path` for LOCAL_FOLDER/NAME. Unless `replace`, a file found there when the download
  // ends stays and the download fails: only what the user chose when asking is replaced.
  [[nodiscard]] int DownloadFile(const std::string& path, const std::string& local_folder,
                                 bool replace = false);
  // Stops an upload still in progress: the file leaves the disk and its parts already stored
  // leave the mailbox with the next scrub, without the grace a published file gets. False
  // when the file is not uploading.
  [[nodiscard]] bool CancelUpload(const std::string& path);
  // Drops a queued download of the file into `local_path`.
  [[nodiscard]] bool CancelDownload(int file_id, const std::string& local_path);

  // Why the calling thread's last change above was refused (kNone when it was not, or when the
  // reason is only in the log).
  static DiskRefusal LastRefusal();

 private:
  // `folder_levels`: the folders the item brings (a new folder 1, a moved one 1 + its height).
  bool CheckStorableName(const std::string& path, int folder_levels = 0);
  // An operation starts unrefused; Refuse records why it ends and gives false.
  static void Begin();
  static bool Refuse(DiskRefusal why);
  // The refusal for a name that is taken: by a folder or by a file.
  DiskRefusal Taken(const std::string& path) const;
  // One operation's catalog changes (the change and its count for the next folder table) in
  // one transaction: all of them or none. The tree then shows what the catalog holds.
  bool Change(const std::string& what, const std::function<bool(CatalogStore&)>& change);
  bool DeleteFileInner(CatalogStore& store, const std::string& path);
  bool DeleteFolderInner(CatalogStore& store, const std::string& path);
  bool MoveFile(const std::string& source, const std::string& destination);
  bool MoveFolder(const std::string& source, const std::string& destination);

  EngineContext& context_;
};
