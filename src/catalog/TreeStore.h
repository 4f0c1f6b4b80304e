#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "catalog/StoreBase.h"

// The disk tree of one account: its folders, its files and each file's part rows.
class TreeStore : public virtual StoreBase {
 public:
  explicit TreeStore(int account_id, UserNotifier* notifier = nullptr,
                     const ProgramHome& home = ProgramHome::Current())
      : StoreBase(account_id, notifier, home) {}

  // New file and folder ids are drawn from this range.
  static constexpr int kFirstRandomId = 1 << 24;
  static constexpr int kLastRandomId = (1 << 30) - 1;
  [[nodiscard]] bool GetFolderById(int id, FolderInfo& folder);
  [[nodiscard]] bool GetFiles(const std::string& full_name, std::vector<FileInfo>& files);
  [[nodiscard]] bool GetAllFolders(std::map<std::string, FolderInfo>& folders);
  [[nodiscard]] bool AddFolder(FolderInfo& folder);
  [[nodiscard]] bool DelFolder(const std::string& path);
  [[nodiscard]] bool BuildFullName(int id, std::string& full_name);
  [[nodiscard]] bool RebuildFullNames();
  [[nodiscard]] bool MoveFolder(const std::string& source, const std::string& destination);
  [[nodiscard]] bool GetFileInfo(const std::string& path, FileInfo& file);
  // A new file read at upload time from `source` (not a staged copy) records what it was.
  // A new file's parts may come with the digest of each one's bytes (`part_md5s`, part 1 first).
  [[nodiscard]] bool AddFile(FileInfo& file, bool is_new, const SourceIdentity* source = nullptr,
                             const std::vector<std::string>* part_md5s = nullptr);
  // The digest recorded for a queued part's bytes; empty when none was (an older queue).
  [[nodiscard]] bool GetPartDigest(int file_id, int part, std::string& md5);
  [[nodiscard]] bool SetFileState(const std::string& path, int state);
  [[nodiscard]] bool SetFileStateById(int file_id, int state);
  [[nodiscard]] bool MoveFile(const std::string& source, const std::string& destination);
  [[nodiscard]] bool DelPendingFiles();
  [[nodiscard]] bool IsUploadDone(int file_id);

  // The state of one part row, -1 when there is no such row; false on a catalog failure.
  [[nodiscard]] bool GetPartState(int file_id, int part, int& stat);
  // The UID of one part row, empty while unknown; false on a catalog failure.
  [[nodiscard]] bool GetPartUid(int file_id, int part, std::string& uid);
  // Every file the tree names with each of its part rows; a file without any row comes once
  // with part 0.
  [[nodiscard]] bool GetNamedParts(std::vector<FileInfo>& parts);
  // The time a file was stored with, as every installation reads it (the metadata of its stored
  // first part; the local row's time while it is not stored yet). 0 when unknown.
  int64_t GetStoredTime(int file_id, const std::string& md5);
  // The first of the file's parts 1..total_part that the catalog no longer has (0: none is
  // missing).
  [[nodiscard]] bool GetMissingPart(int file_id, int total_part, int& missing);
  // The part rows of a file, part 1 first.
  [[nodiscard]] bool GetFileParts(int file_id, std::vector<FileInfo>& parts);
  [[nodiscard]] bool GetAllFileEntries(std::vector<std::pair<int, FileEntry>>& entries);
  // `found` says whether the file was added as a reference to where the user keeps it.
  [[nodiscard]] bool GetSourceIdentity(int file_id, SourceIdentity& source, bool& found);

 private:
  [[nodiscard]] bool BuildFullName(int id, std::string& full_name, int max_steps);
  int NextFileId();
  static int RandomId();
  void InsertNewFile(FileInfo& file);
  int CountFolders();
};
