#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/StoreBase.h"

// The transfer queues of one account: parts waiting for upload or download, uploads the user
// cancelled, and the count of changes waiting for the next folder table.
class QueueStore : public virtual StoreBase {
 public:
  explicit QueueStore(int account_id, UserNotifier* notifier = nullptr,
                      const ProgramHome& home = ProgramHome::Current())
      : StoreBase(account_id, notifier, home) {}

  // Parts wait for upload or download (those GetUpTasks and GetDownTasks would list).
  [[nodiscard]] bool HasQueuedTransfers(bool& any);
  [[nodiscard]] bool GetUpTasks(std::vector<FileInfo>& tasks);
  // The part is stored (or given up): its queue row goes; `counted` also counts a change for the
  // next folder table, in the same transaction.
  [[nodiscard]] bool FinishUpdateFile(const FileInfo& part, bool counted = false);
  // `replace`: the download may replace a file at `local_path` when it ends (--force); any
  // other keeps such a file and fails.
  [[nodiscard]] bool AddDownTask(const std::string& path, const std::string& local_path,
                                 int selector, bool replace);
  [[nodiscard]] bool GetDownTasks(std::vector<FileInfo>& tasks);
  // A download belongs to its target (local_path): the same file fetched into two folders is two
  // downloads.
  [[nodiscard]] bool FinishDownloadPart(const FileInfo& part);
  [[nodiscard]] bool IsDownloadDone(const FileInfo& part);
  // Drops every queued part of one download (it failed, or was cleared).
  [[nodiscard]] bool DropDownload(int file_id, const std::string& local_path);
  [[nodiscard]] bool MayReplace(int file_id, const std::string& local_path, bool& replace);
  [[nodiscard]] bool AddUpFolderCount();
  [[nodiscard]] bool GetUpFolderCount(int& count);
  [[nodiscard]] bool SubUpFolderCount(int count);
  // Files with parts still waiting for upload.
  [[nodiscard]] bool GetQueuedFiles(std::set<int>& file_ids);
  // An upload cancelled before any table named it: file id and "md5:size" of its parts.
  [[nodiscard]] bool AddCancelledUpload(int file_id, const std::string& content);
  [[nodiscard]] bool GetCancelledUploads(std::set<std::pair<int, std::string>>& uploads);

 private:
  // The queued parts `sql` lists for this account, each with its file's name and disk path.
  void ReadTasks(const std::string& sql, std::vector<FileInfo>& tasks);
};
