#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A mail account as the catalog keeps it; pwd is the password in clear in memory only.
struct AccountInfo {
  int id = 0;
  std::string user;
  std::string pwd;
  std::string host;
  int port = 0;
  int ssl_flag = 0;
  int part_size = 0;  // MB
  int is_default = 0;
};

// Part states of the mail_N table.
enum PartState { kPartStored = 0, kPartQueued = 1, kPartDeleted = 3, kPartAppended = 4 };
// The selector by which the download command asks for a download.
constexpr int kDownloadSelector = 2;

// What a file waiting for upload was when its digest was taken: read at upload time straight
// from where the user keeps it, it must still be this file.
struct SourceIdentity {
  long long size = 0;
  long long mtime_ns = 0;
  long long inode = 0;
  long long device = 0;
  bool operator==(const SourceIdentity&) const = default;
};

// One stored part of a file joined with its name row; also the record of a storage message.
struct FileInfo {
  std::string name;
  int file_id = 0;
  int folder_id = 0;
  int64_t time = 0;
  int total_part = 0;
  int part = 0;
  int64_t size = 0;
  int64_t total_size = 0;
  std::string from;
  std::string to;
  std::string md5;
  std::string mail_id;
  std::string local_fn;
  int stat = 0;
  int kind = 0;      // 1 a file part, 2 the folder table
  std::string path;  // the disk path the catalog names the file by, where a query gives it
};

struct FolderInfo {
  std::string name;
  int id = 0;
  int parent_id = 0;
  std::string full_name;
  int64_t time = 0;
};

struct FileNameInfo {
  std::string file_name;
  int file_id = 0;
  int folder_id = 0;
};

// One child in a folder listing: kind 1 a file, 2 a folder.
struct FileEntry {
  std::string name;
  int kind = 0;
  int64_t size = 0;
  int64_t time = 0;
  int stat = 0;
  bool operator==(const FileEntry&) const = default;
};

// The folder-table counter row.
struct FolderTaskInfo {
  std::string mail_id;
  int file_id = 0;
  int up_count = 0;
};

constexpr int kBytesPerMb = 1048576;
constexpr int kMinPartSizeMb = 1;
constexpr int kMaxPartSizeMb = 2047;
constexpr int64_t kMaxPartBytes = int64_t{kMaxPartSizeMb} * kBytesPerMb;
// The largest file the disk takes (16 TiB): far above what users keep, and small enough that
// no offset or part count computed from it overflows.
constexpr int64_t kMaxFileSize = int64_t{1} << 44;

// Which of two changes of an item is newer, agreed by every installation without a common
// base: a counter kept above every one seen, then the number of the installation that changed it.
struct Stamp {
  int64_t clock = 0;
  int64_t origin = 0;
  auto operator<=>(const Stamp&) const = default;
};

// What a folder table knows of one item besides its line: the stamp of its last change, a
// file's bytes, and for an item deleted where it was (the trash) and which state the delete saw.
struct ItemMark {
  Stamp stamp;
  std::string content;  // files: "md5:size"
  bool deleted = false;
  Stamp deleted_from;  // the stamp of the state that was deleted
  int64_t deleted_at = 0;
  bool purged = false;  // emptied from the trash (or expired): its parts may go
  int parent = 0;       // the folder it was in
  std::string name;
  std::string path;  // that folder's full name then
  bool operator==(const ItemMark&) const = default;
};

// What a folder table carries: every folder and every file name of a disk, by id, and the marks
// of live and deleted items (`marked` false: a table written without them).
struct TreeSnapshot {
  std::map<int, FolderInfo> folders;
  std::map<int, FileNameInfo> files;
  std::map<int, ItemMark> folder_marks;
  std::map<int, ItemMark> file_marks;
  bool marked = false;
};

// A message of the storage mailbox as the scan indexed it. Kind 1 a file part, 2 a folder table
// (its version in meta.file_id), 0 a message that is not ours or cannot be used.
struct IndexedMessage {
  std::string uid;
  int kind = 0;
  FileInfo meta;
  int64_t seen = 0;  // when this installation first saw it, seconds since 1970
};

// A folder table this installation wrote or took in: the bases of later merges.
struct TableLogEntry {
  int64_t seq = 0;
  std::string uid;  // empty until the scan meets the message
  int version = 0;
  std::string md5;      // digest of the message's text: which message it is
  std::string content;  // digest of the tree alone (root line without its tag): what it holds
};

// Message kinds of the index.
enum MessageKind { kMessageUnusable = 0, kMessagePart = 1, kMessageTable = 2 };
constexpr int kRootFolderId = 1;

// The bytes a part or file stands for, as the catalog and the scrub compare them: "md5:size".
inline std::string ContentKey(const std::string& md5, long long total_size) {
  return md5 + ":" + std::to_string(total_size);
}

// What a merge asks of the catalog besides the new tree.
struct MergedTree {
  TreeSnapshot tree;
  std::string base;  // the marked tree this installation now agrees with (table text, UTF-8)
  std::map<int, int> renumbered;  // local file id -> new id; its parts are uploaded again
  std::vector<int> dropped;       // local files given up for a remote file of the same bytes
};
