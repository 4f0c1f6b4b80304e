#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "catalog/Records.h"
#include "service/ServiceResult.h"

class DiskCheck;
class DiskEngine;
class SyncEngine;
class UserNotifier;

// What waits in an account's queues: one row per part, and the folder-table changes not yet
// published.
struct QueueSnapshot {
  std::vector<FileInfo> uploads;
  std::vector<FileInfo> downloads;
  int pending_tables = 0;

  // Files with parts queued: uploads by file, downloads by file and target (one file may be
  // downloaded to two places).
  size_t UploadFiles() const;
  size_t DownloadFiles() const;
};

// The flows of one account's disk that need more than the engine's tree: the mailbox looked at
// directly (quota, purge), a local file compared with the stored one, the queues read and
// trimmed, the stored parts checked against the mailbox. Both front ends call these instead of
// reaching the catalog or the server themselves.
class DiskService {
 public:
  // `engine` is opened (Open or Start) on the account and outlives the service.
  DiskService(SyncEngine& engine, UserNotifier* notifier) : engine_(engine), notifier_(notifier) {}
  DiskService(DiskEngine& disk, UserNotifier* notifier);

  // The storage quota of the mailbox, in KiB.
  ServiceResult Quota(long long& used_kib, long long& limit_kib);
  // The quota's use before and after the last deletion that freed room, and when (0: none
  // recorded).
  struct Freed {
    long long before_kib = 0;
    long long after_kib = 0;
    long long at = 0;
  };
  Freed LastFreed();
  // Deletes every part and folder-table message of this disk that a fresh look at the mailbox
  // finds; messages that are not the disk's stay. `deleted`: how many went.
  ServiceResult Purge(size_t& deleted);
  // The id of the file at `disk_path` (0 when there is none).
  int FileId(const std::string& disk_path);
  // Whether the local file holds other bytes than the stored file at `disk_path`.
  ServiceResult Differs(const std::string& local, const std::string& disk_path, bool& differs);
  // put --update: a changed file is uploaded beside the stored one (here) and takes its place
  // only once all its parts are stored, so the old file stays whole until then.
  static std::string ReplacementOf(const std::string& disk_path);
  // The stored replacement takes the place of the file at `disk_path`. kNotFound when it is not
  // stored: then the copy goes and the old file stays.
  ServiceResult SwapReplacement(const std::string& disk_path);
  // Removes the replacement of `disk_path`, when there is one (a run that ended before its swap).
  ServiceResult DropReplacement(const std::string& disk_path);
  // The account's queues; needs no engine.
  static ServiceResult ReadQueue(int account_id, UserNotifier* notifier, QueueSnapshot& queue);
  ServiceResult ReadQueue(QueueSnapshot& queue);
  // Drops the queued downloads of the files at `disk_paths` (all queued downloads when empty).
  ServiceResult DropDownloads(const std::vector<std::string>& disk_paths, size_t& dropped);
  // Compares the catalog's files with the last look at the mailbox.
  ServiceResult Check(DiskCheck& check);
  // A name the disk can hold as it is.
  static bool IsStorableName(const std::string& name);

 private:
  int account_id() const;

  SyncEngine& engine_;
  UserNotifier* notifier_;
};
