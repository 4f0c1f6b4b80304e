#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What the storage messages carry: the record of a part message and of a folder table's
// items. The catalog keeps them; the message layer reads and writes them and knows nothing
// else of the catalog.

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
  std::string uid;
  std::string local_path;
  int state = 0;
  int kind = 0;      // 1 a file part, 2 the folder table, 3 a change of the table
  std::string path;  // the disk path the catalog names the file by, where a query gives it
  // A change message: the digest of the table or change it follows, the installation that
  // wrote it and that installation's count of the changes it wrote.
  std::string follows;
  int64_t origin = 0;
  int64_t seq = 0;
  // A plain disk's file part: the digest of this part's bytes, where its writer knew it (so a
  // part can be checked alone, before the whole file is at hand); empty otherwise.
  std::string part_md5;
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

constexpr int kBytesPerMb = 1048576;
constexpr int kMinPartSizeMb = 1;
constexpr int kMaxPartSizeMb = 2047;
constexpr int64_t kMaxPartBytes = int64_t{kMaxPartSizeMb} * kBytesPerMb;
// The smallest part a file is cut into when a server takes only small messages.
constexpr int64_t kMinPartBytes = 64 * 1024;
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

// A file one installation is uploading, named in its tables before any table names the file, so
// that no other installation takes its stored parts for orphans however long the upload pauses.
struct UploadNotice {
  int file_id = 0;
  std::string content;  // "md5:size"
  int64_t since = 0;    // when the installation first announced it
  bool operator==(const UploadNotice&) const = default;
};

// One installation's uploads under way; `version` counts the changes of the list, so that of two
// tables the newer word of each installation is kept, whoever carried it.
struct UploadAnnouncement {
  int64_t version = 0;
  std::vector<UploadNotice> files;
  bool operator==(const UploadAnnouncement&) const = default;
};

// What a folder table carries: every folder and every file name of a disk, by id, the marks of
// live and deleted items (`marked` false: a table written without them), and the uploads under
// way of each installation by its number.
struct TreeSnapshot {
  std::map<int, FolderInfo> folders;
  std::map<int, FileNameInfo> files;
  std::map<int, ItemMark> folder_marks;
  std::map<int, ItemMark> file_marks;
  std::map<int64_t, UploadAnnouncement> uploads;
  bool marked = false;
};

// Message kinds of the index.
// A folder table this installation could not take in (refused, hostile, too new) is set aside: kept
// in the mailbox and never read again, and while one is, nothing is cleaned up.
enum MessageKind {
  kMessageUnusable = 0,
  kMessagePart = 1,
  kMessageTable = 2,
  kMessageTableSetAside = 3,
  kMessageChange = 4
};
// The kind a storage message's record carries (FileInfo::kind).
constexpr int kRecordPart = 1, kRecordTable = 2, kRecordChange = 3;
constexpr int kRootFolderId = 1;

// The bytes a part or file stands for, as the catalog and the scrub compare them: "md5:size".
inline std::string ContentKey(const std::string& md5, long long total_size) {
  return md5 + ":" + std::to_string(total_size);
}
