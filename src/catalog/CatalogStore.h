#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/Logger.h"
#include "app/ProgramHome.h"
#include "catalog/Catalog.h"
#include "catalog/DbError.h"
#include "catalog/Records.h"
#include "catalog/SqlDatabase.h"

class UserNotifier;

// The catalog as one account id sees it (0 for account-wide work), for one thread's unit of
// work; every store of a home shares the process's one connection to it (Catalog), which each
// operation holds while it runs. Every operation catches DbError, logs it and reports by its
// result; none raises.
class CatalogStore {
 public:
  // `home` names the installation; the default is the process's own.
  explicit CatalogStore(int account_id, UserNotifier* notifier = nullptr,
                        const ProgramHome& home = ProgramHome::Current());
  CatalogStore(const CatalogStore&) = delete;
  CatalogStore& operator=(const CatalogStore&) = delete;

  // The home's connection, kept open while the result lives: whoever runs an account holds it
  // for its run, so that its stores share one connection.
  static std::shared_ptr<Catalog> Keep(const ProgramHome& home);

  [[nodiscard]] bool IsOpen() const { return db_.IsOpen(); }
  const std::shared_ptr<Catalog>& catalog() const { return catalog_; }
  int account_id() const { return account_id_; }
  // Retries of every statement; tests shorten the pause.
  RetryPolicy& policy() { return db_.policy; }

  // How long a statement waits for another connection's write, per try: with the retries a
  // worker waits about 15 s at most, then the statement fails and the step is tried again.
  static constexpr int kBusyTimeoutMs = 5000;
  // New file and folder ids are drawn from this range.
  static constexpr int kFirstRandomId = 1 << 24;
  static constexpr int kLastRandomId = (1 << 30) - 1;

  // Accounts and settings.
  [[nodiscard]] bool AddAccount(AccountInfo& account);
  [[nodiscard]] bool UpdateAccount(const AccountInfo& account);
  [[nodiscard]] bool DelAccount(int id);
  // The account used when none is named; the others lose the mark.
  [[nodiscard]] bool SetDefaultAccount(int id);
  [[nodiscard]] bool GetAccount(std::vector<AccountInfo>& accounts);
  [[nodiscard]] bool GetAccountByUser(const std::string& user, AccountInfo& account);
  [[nodiscard]] bool SetAutoRun(int value);
  [[nodiscard]] bool SetDownPah(const std::string& path);
  int GetAutoRun();
  std::string GetDownPath();
  // The mail domain whose server needs the whole-message header path ("qq.com" unless set).
  std::string GetProviderDomain();
  [[nodiscard]] bool SetProviderDomain(const std::string& domain);
  // The product's home page for the tray menu; empty unless set.
  std::string GetHomePage();

  // Folders and files; paths are disk paths (backslashes).
  [[nodiscard]] bool GetFolderId(const std::string& full_name, int& id);
  [[nodiscard]] bool GetFolderById(int id, FolderInfo& folder);
  [[nodiscard]] bool GetFolders(const std::string& full_name, std::vector<FolderInfo>& folders);
  [[nodiscard]] bool GetFiles(const std::string& full_name, std::vector<FileInfo>& files);
  [[nodiscard]] bool GetFileEntries(const std::string& full_name, std::vector<FileEntry>& entries);
  [[nodiscard]] bool GetAllFolders(std::map<std::string, FolderInfo>& folders);
  [[nodiscard]] bool GetAllFileNames(std::map<int, FileNameInfo>& files);
  [[nodiscard]] bool AddFolder(FolderInfo& folder);
  [[nodiscard]] bool DelFolder(const std::string& path);
  [[nodiscard]] bool BuildFullName(int id, std::string& full_name);
  [[nodiscard]] bool RebuildFullNames();
  [[nodiscard]] bool MoveFolder(const std::string& source, const std::string& destination);
  [[nodiscard]] bool GetFileId(int& id);
  [[nodiscard]] bool GetFileIdByName(int folder_id, const std::string& name, int& file_id);
  [[nodiscard]] bool GetFileInfo(const std::string& path, FileInfo& file);
  [[nodiscard]] bool GetFileByMailId(const std::string& uid, FileInfo& file);
  [[nodiscard]] bool GetAllMailId(std::map<std::string, int>& states);
  // A new file read at upload time from `source` (not a staged copy) records what it was.
  // A new file's parts may come with the digest of each one's bytes (`part_md5s`, part 1 first).
  [[nodiscard]] bool AddFile(FileInfo& file, bool is_new, const SourceIdentity* source = nullptr,
                             const std::vector<std::string>* part_md5s = nullptr);
  // The digest recorded for a queued part's bytes; empty when none was (an older queue).
  [[nodiscard]] bool GetPartDigest(int file_id, int part, std::string& md5);
  [[nodiscard]] bool DelFile(const std::string& uid);
  [[nodiscard]] bool SetFileStat(const std::string& path, int stat);
  [[nodiscard]] bool SetFileStatById(int file_id, int stat);
  [[nodiscard]] bool MoveFile(const std::string& source, const std::string& destination);
  [[nodiscard]] bool DelPendingFiles();
  [[nodiscard]] bool IsUploadDone(int file_id);
  [[nodiscard]] bool ReplaceFolderTable(const std::string& uid, int version,
                                        const std::vector<FolderInfo>& folders,
                                        const std::vector<FileNameInfo>& files);

  // The state of one part row, -1 when there is no such row; false on a catalog failure.
  [[nodiscard]] bool GetPartState(int file_id, int part, int& stat);
  // The UID of one part row, empty while unknown; false on a catalog failure.
  [[nodiscard]] bool GetPartMailId(int file_id, int part, std::string& uid);
  // Parts still waiting for upload: pending local changes for the folder-table take-over.
  [[nodiscard]] bool CountQueuedParts(int& count);
  // Every listed file (part 1 present, not deleted) with its folder id, in one query.
  // Every file the tree names with each of its part rows; a file without any row comes once
  // with part 0.
  [[nodiscard]] bool GetNamedParts(std::vector<FileInfo>& parts);
  // The time a file was stored with, as every installation reads it (the metadata of its stored
  // first part; the local row's time while it is not stored yet). 0 when unknown.
  int64_t GetStoredTime(int file_id, const std::string& md5);
  // The first of the file's parts 1..total_part that the catalog no longer has (0: none is
  // missing).
  [[nodiscard]] bool GetMissingPart(int file_id, int total_part, int& missing);
  [[nodiscard]] bool GetAllFileEntries(std::vector<std::pair<int, FileEntry>>& entries);

  // Transfer queues and the folder-table counter.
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
  // A download belongs to its target (local_fn): the same file fetched into two folders is two
  // downloads.
  [[nodiscard]] bool FinishDownloadPart(const FileInfo& part);
  [[nodiscard]] bool IsDownloadDone(const FileInfo& part);
  // Drops every queued part of one download (it failed, or was cleared).
  [[nodiscard]] bool DropDownload(int file_id, const std::string& local_fn);
  [[nodiscard]] bool MayReplace(int file_id, const std::string& local_fn, bool& replace);
  [[nodiscard]] bool AddUpFolderCount();
  [[nodiscard]] bool GetUpFolderCount(int& count);
  [[nodiscard]] bool SubUpFolderCount(int count);
  [[nodiscard]] bool GetFolderTask(FolderTaskInfo& task);
  [[nodiscard]] bool GetFolderTableMailId(std::string& uid);

  // What the workers keep of the mailbox and of folder tables (CatalogSync.cpp).
  [[nodiscard]] bool GetIndexKinds(std::map<std::string, int>& kinds);
  [[nodiscard]] bool IndexMessage(const IndexedMessage& message);
  [[nodiscard]] bool UnindexMessages(const std::vector<std::string>& uids);
  [[nodiscard]] bool GetIndexedMessages(int kind, std::vector<IndexedMessage>& messages);
  [[nodiscard]] bool SetIndexedKind(const std::string& uid, int kind);
  // The file id a part message carries; false when the index has no such part message.
  [[nodiscard]] bool GetIndexedFileId(const std::string& uid, int& file_id);
  // Records a part message on the part row of the same file id, part, digest and size; a part
  // of another file that happens to share the id is left to the index alone.
  [[nodiscard]] bool RecordRemotePart(const FileInfo& part);
  // Part rows whose message left the mailbox take a live copy of it, or go. The index must hold
  // only live UIDs by then (the gone ones unindexed first).
  // Parts appended without their UID learnt (kPartAppended) whose message the index holds
  // take its UID: a run that ended between indexing the message and linking it left them.
  [[nodiscard]] bool LinkAppendedParts();
  [[nodiscard]] bool RelinkVanishedParts(const std::set<std::string>& live);
  [[nodiscard]] bool AddTableLog(TableLogEntry& entry, const std::string& body);
  [[nodiscard]] bool GetTableLog(std::vector<TableLogEntry>& entries);
  [[nodiscard]] bool GetTableLogBody(int64_t seq, std::string& body);
  [[nodiscard]] bool SetTableLogUid(const std::string& md5, const std::string& uid);
  // File id -> "md5:size" of its parts, and the file's own time.
  [[nodiscard]] bool GetFileContents(std::map<int, std::string>& contents,
                                     std::map<int, int64_t>& times);
  // Files with parts waiting for upload (state 1) or appended without UID (state 4).
  [[nodiscard]] bool GetLocalUploads(std::set<int>& file_ids);
  // File ids that part messages of another file (other digest or size) carry too.
  [[nodiscard]] bool GetSharedIds(std::set<int>& file_ids);
  // The tree as the user sees it: deleted files left out.
  [[nodiscard]] bool GetLocalTree(TreeSnapshot& tree);
  // The tree a folder table may carry now: also without files whose parts still wait.
  [[nodiscard]] bool GetPublishableTree(TreeSnapshot& tree);
  // Reads the local tree and the base, lets `merge` make the merged tree and the new base and
  // writes both, in one transaction.
  [[nodiscard]] bool MergeLocalTree(
      const std::function<bool(const TreeSnapshot&, const std::string&, MergedTree&)>& merge);
  // Reads the publishable tree and the base, lets `mark` make the new base and writes it.
  [[nodiscard]] bool MarkPublishableTree(
      const std::function<bool(const TreeSnapshot&, const std::string&, std::string&)>& mark);
  // The marked tree this installation last agreed with (table text, UTF-8); empty: none yet.
  [[nodiscard]] bool GetBase(std::string& body);
  // Lets `change` edit the base in one transaction; nothing is written when it gives false.
  [[nodiscard]] bool UpdateBase(const std::function<bool(std::string&)>& change);
  // (file id, "md5:size") of every file whose parts are all in the mailbox.
  [[nodiscard]] bool GetStoredContents(std::set<std::pair<int, std::string>>& contents);
  // Names a file of the trash again with its stored parts ("md5:size" `content`); false when the
  // id is named already or a part is missing.
  [[nodiscard]] bool RestoreFile(int file_id, int folder_id, const std::string& name,
                                 const std::string& content);
  // Files with parts still waiting for upload.
  [[nodiscard]] bool GetQueuedFiles(std::set<int>& file_ids);
  // Every part of the file is stored and a published folder table names it (its staged copy
  // is gone).
  [[nodiscard]] bool IsFilePublished(int file_id, bool& published);
  // The staged copies of the stored files among `named` (the files of a table just published);
  // the catalog forgets them.
  [[nodiscard]] bool TakeStagedCopies(const std::set<int>& named, std::vector<std::string>& paths);
  // This installation's number in the stamps of its changes, drawn once; 0 on a failure.
  int64_t GetOrigin();
  // A table of `version` carrying the publishable tree is in the mailbox: name rows of deleted
  // files go and the counter drops by `count`.
  [[nodiscard]] bool FinishPublish(int version, int count);
  // (file id, "md5:size") of every file a table names or a local change waits for.
  // An upload cancelled before any table named it: file id and "md5:size" of its parts.
  [[nodiscard]] bool AddCancelledUpload(int file_id, const std::string& content);
  [[nodiscard]] bool GetCancelledUploads(std::set<std::pair<int, std::string>>& uploads);
  // `found` says whether the file was added as a reference to where the user keeps it.
  [[nodiscard]] bool GetSourceIdentity(int file_id, SourceIdentity& source, bool& found);
  [[nodiscard]] bool GetLiveContents(std::set<std::pair<int, std::string>>& contents);
  long long GetIntSetting(const char* key, long long fallback);
  [[nodiscard]] bool SetIntSetting(const char* key, long long value);
  // Per-account state kept among the settings and removed with the account: the mailbox's
  // UIDVALIDITY, whether the account needs TLS, whether the server refused its password.
  long long GetAccountState(const char* name, int account_id, long long fallback = 0);
  [[nodiscard]] bool SetAccountState(const char* name, int account_id, long long value);
  // The account was once reached over TLS or asks for it; a read that fails says yes, so a
  // broken catalog never lets a password go out in the clear.
  [[nodiscard]] bool RequiresTls(int account_id);
  static constexpr const char* kUidValidity = "uidvalidity";
  static constexpr const char* kRequireTls = "require_tls";
  static constexpr const char* kAuthFailed = "auth_failed";
  // The size of the folder table the server last refused for its size, and its limit.
  static constexpr const char* kTableRefused = "table_refused";
  static constexpr const char* kTableLimit = "table_limit";
  static constexpr const char* kOrigin = "origin";
  // The mailbox's UIDs were renumbered: every UID the catalog holds is forgotten, to be learnt
  // again from the messages; no part row or file goes.
  [[nodiscard]] bool ForgetUids();

  // Splits a disk path at its last backslash; the folder part keeps the backslash.
  [[nodiscard]] static bool SplitPath(const std::string& path, std::string& folder,
                                      std::string& name);

  // What SQLite said of the last statement that failed ("" while none has).
  const std::string& last_error() const { return last_error_; }

 private:
  // Runs `body`; a DbError is logged as "<label> error.msg=..." and gives `on_error`.
  template <class Body>
  [[nodiscard]] bool Guarded(const std::string& label, bool on_error, Body&& body);

  [[nodiscard]] bool BuildFullName(int id, std::string& full_name, int max_steps);
  static void ReadPartColumns(const SqlQuery& query, FileInfo& file);
  // The SQL for the stored time of the mail_N row named `row`.
  std::string StoredTimeSql(const char* row) const;
  int NextFileId();
  static int RandomId();
  void InsertNewFile(FileInfo& file);
  void RecordStoredPart(const FileInfo& file);
  // The root folder and the folder-table counter of a new account.
  void CreateAccountRows(int id);
  // One more change for the next folder table to carry.
  void CountChange();
  [[nodiscard]] bool FindFile(const std::string& path, int& folder_id, int& file_id);
  // Raises when the folder already holds a file or folder called `name`.
  void RequireFreeName(int folder_id, const std::string& name);
  [[nodiscard]] bool ReadFilePart1(int file_id, FileInfo& file);
  int CountFolders();
  void Notify(const std::string& text);
  std::string GetSetting(const char* key, const char* label);
  [[nodiscard]] bool SetSetting(const char* key, const std::string& value, const char* label);

  void ReadTree(const std::string& file_filter, TreeSnapshot& tree);
  void WriteTree(const MergedTree& merged);
  std::string ReadBase();
  void ReadContents(const std::string& sql, std::set<std::pair<int, std::string>>& contents);
  void WriteBase(const std::string& body);
  void RestoreBareFiles(const std::map<int, std::string>& not_content);

  int account_id_;
  UserNotifier* notifier_;
  ProgramHome home_;
  std::string path_;
  std::string last_error_;
  // Never null: a closed connection while the catalog cannot be opened.
  std::shared_ptr<Catalog> catalog_;
  SqlDatabase& db_;
};

template <class Body>
bool CatalogStore::Guarded(const std::string& label, bool on_error, Body&& body) {
  std::lock_guard<std::recursive_mutex> lock(catalog_->mutex);
  try {
    return body();
  } catch (const DbError& error) {
    Logger::Instance().Log(LOG_ERROR, "%s error.msg=%s", label.c_str(), error.msg());
    // A catalog that could not be opened keeps the reason it gave then.
    if (db_.IsOpen() || last_error_.empty()) last_error_ = error.msg();
    return on_error;
  }
}
