#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "message/WireRecords.h"

class DiskCipher;
struct TreeDelta;

// The folder table: every folder and file name of one account's disk as the text file
// "folder.txt", stored in the mailbox as a storage message whose metadata id is the tree's
// version. Lines end in CRLF; fields are separated by "|" and never quoted.
class FolderTable {
 public:
  // The text in wire bytes: "[folder]", one line per folder in the byte order of the full
  // names, an empty line, "[ftable]", one line per file in id order.
  static std::string BuildText(const std::map<std::string, FolderInfo>& folders,
                               const std::map<int, FileNameInfo>& files);

  static std::string BuildText(const TreeSnapshot& tree);

  // Writes `text` (wire bytes) as a folder-table message of `version` into `temp_dir` under a
  // name no other transfer shares; gives the message's path and record. An encrypted disk's
  // `cipher` seals the text (its version and digest stay readable).
  static bool WriteMessage(const std::string& text, int version, const std::string& user,
                           const std::string& temp_dir, std::string& message_path, FileInfo& record,
                           const DiskCipher* cipher = nullptr);

  // Writes `text` (wire bytes) as the messages of the folder table of `version`: one, or when
  // that would pass `max_message` bytes, pieces below it that readers join (each a table
  // message whose text alone reads as no table, so that versions that cannot join them set
  // them aside); gives their paths in order and the whole table's record.
  static bool WriteTable(const std::string& text, int version, const std::string& user,
                         const std::string& temp_dir, long long max_message,
                         std::vector<std::string>& message_paths, FileInfo& record,
                         const DiskCipher* cipher = nullptr);
  // How many messages WriteTable makes of a text of `size` bytes.
  static size_t PiecesFor(size_t size, long long max_message);
  // A fetched piece of a table: its wire bytes and record; false for anything else.
  static bool ReadPiece(std::string_view message, std::string& wire, FileInfo& meta,
                        const DiskCipher* cipher = nullptr);
  // The pieces' wire bytes in order, made whole: false unless they are the table whose digest
  // is `md5`. `text` is UTF-8.
  static bool JoinPieces(const std::vector<std::string>& pieces, const std::string& md5,
                         std::string& text);
  // The most pieces one table is read from.
  static constexpr int kMaxPieces = 256;

  // Writes the change `text` (a TreeDelta's wire bytes) as a change message of `version` that
  // follows the table or change whose digest is `follows`, the `seq`-th change installation
  // `origin` wrote; sealed like a table on an encrypted disk.
  static bool WriteChange(const std::string& text, int version, const std::string& follows,
                          int64_t origin, int64_t seq, const std::string& user,
                          const std::string& temp_dir, std::string& message_path, FileInfo& record,
                          const DiskCipher* cipher = nullptr);
  // A whole fetched change message read into its delta and record; false for anything else.
  static bool ParseChange(std::string_view message, TreeDelta& delta, FileInfo& meta,
                          const DiskCipher* cipher = nullptr);

  // A change's first line: what it follows and who wrote it, "[follows]|digest|origin|seq".
  static std::string ChainLine(const FileInfo& record);
  // A change's text (UTF-8): its chain (follows, origin, seq) and its delta; false, the delta
  // left empty, for anything else.
  static bool ParseChangeText(std::string_view text, FileInfo& chain, TreeDelta& delta);

  // Reads a whole fetched folder-table message: its metadata, folders and files in text order.
  static bool ParseFolderTable(std::string_view message, std::vector<FolderInfo>& folders,
                               std::vector<FileNameInfo>& files, FileInfo& meta);
  // Reads the table text (UTF-8) into a tree by id.
  static bool ParseSnapshot(std::string_view text, TreeSnapshot& tree);
  // Reads the table text itself (UTF-8). A text over kMaxText bytes or kMaxEntries lines is
  // refused whole.
  static bool ParseText(std::string_view text, std::vector<FolderInfo>& folders,
                        std::vector<FileNameInfo>& files, TreeSnapshot* marks = nullptr);
  // A whole fetched folder-table message read into a tree with its marks; with `cipher`, one
  // whose seal does not open is refused.
  static bool ParseFolderTable(std::string_view message, TreeSnapshot& tree, FileInfo& meta,
                               const DiskCipher* cipher = nullptr);

  // The largest counter or time a mark may carry.
  static constexpr long long kMaxMarkNumber = 1LL << 50;
  // The line that opens the marks after the file lines.
  static constexpr const char* kMarkSection = "[mark]";

  // A disk of a million files, with room to spare.
  static constexpr size_t kMaxText = 192u << 20;
  static constexpr size_t kMaxEntries = 1200000;

 private:
  // Writes `text` as the message `record` (its kind and chain set) describes.
  // `whole_md5`: the digest a piece carries, its table's.
  static bool Write(const std::string& text, int version, const std::string& user,
                    const std::string& temp_dir, std::string& message_path, FileInfo& record,
                    const DiskCipher* cipher, const std::string& whole_md5 = "");
  // The wire bytes of a whole fetched message, opened on an encrypted disk.
  static bool MessageWire(std::string_view message, std::string& wire, FileInfo& meta,
                          const DiskCipher* cipher);
  // The table text (UTF-8) of a whole folder-table message, and its metadata.
  static bool TableText(std::string_view message, std::string& text, FileInfo& meta,
                        const DiskCipher* cipher = nullptr);
  static std::string MarkLine(char kind, int id, const ItemMark& mark);
  static bool ParseMarkLine(const std::vector<std::string_view>& fields, TreeSnapshot& tree);
  static std::string UploadLines(int64_t origin, const UploadAnnouncement& announcement);
  static bool ParseUploadLine(const std::vector<std::string_view>& fields, TreeSnapshot& tree);
};
