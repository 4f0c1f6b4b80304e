/*
 * Turns a tree of folder and file names into a text table, wraps it in mail messages and reads it
 * back. On the way out BuildText makes the wire bytes, WriteTable or WriteChange sets up the
 * record, and Write saves the text as a message, sealed when a cipher is given. On the way in
 * MessageWire takes out and opens the attachment, the bytes are decoded to UTF-8, and ParseText or
 * ParseChangeText reads the lines. A table cut into pieces has to go through ReadPiece and
 * JoinPieces before ParseSnapshot can read it. The methods are static and share no state.
 */
#include "message/FolderTable.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>

#include "app/FileHandle.h"
#include "app/Logger.h"
#include "app/Paths.h"
#include "crypto/DiskCipher.h"
#include "message/EmlReader.h"
#include "message/EmlWriter.h"
#include "message/Md5Digest.h"
#include "message/TextCodec.h"
#include "message/TreeDelta.h"

namespace {

// N bars give N + 1 fields, so the result holds at least one: "" gives one empty field, "7|2|a"
// gives three. The fields are views into `line`, which must outlive them.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) return fields;
    start = bar + 1;
  }
}

// Reads an optional minus and the digits after it up to the first other character: "12x" gives 12,
// "" and "x" give 0. A result of 0 can thus mean that there was no number at all.
long long Number(std::string_view field) {
  long long value = 0;
  bool negative = !field.empty() && field[0] == '-';
  for (size_t i = negative ? 1 : 0; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    // Stops unless value * 10 + 9 still fits in 64 bits, as signed overflow is undefined; a longer
    // number keeps its leading digits.
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (field[i] - '0');
  }
  return negative ? -value : value;
}

std::string_view WithoutLeadingBlanks(std::string_view field) {
  size_t start = field.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : field.substr(start);
}

int64_t Decimal64(std::string_view field) {
  return EmlReader::ParseNumber(WithoutLeadingBlanks(field));
}

// An id: out of the int range it gives 0, which no item has.
int Decimal(std::string_view field) { return EmlReader::SmallNumber(WithoutLeadingBlanks(field)); }

// The next LF-terminated line from `pos` without its CR; false when no LF follows.
bool NextLine(std::string_view text, size_t& pos, std::string& line) {
  size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) return false;
  line.assign(text.substr(pos, lf - pos));
  // Removes each CR in the line, so a bare LF ends a line just as CRLF does.
  line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  pos = lf + 1;
  return true;
}

// Every table text opens with this line; a piece leaves it out, so that no piece reads as a table.
constexpr std::string_view kTableHead = "[folder]\r\n";
// Below this a piece's text is not cut smaller, and this much of a message is kept for its
// headers.
constexpr long long kMinPiece = 4096;
constexpr long long kPieceMargin = 16384;

}  // namespace

std::string FolderTable::BuildText(const std::map<std::string, FolderInfo>& folders,
                                   const std::map<int, FileNameInfo>& files) {
  std::vector<std::pair<std::string, std::string>> folder_lines;
  for (const auto& [full_name, folder] : folders) {
    std::string line = std::to_string(folder.id) + "|" + std::to_string(folder.parent_id) + "|" +
                       folder.name + "|" + folder.full_name + "|" + std::to_string(folder.time) +
                       "\r\n";
    // The sort key is the name in wire bytes: GB18030 order can differ from the order of the map's
    // UTF-8 keys.
    folder_lines.emplace_back(TextCodec::ToWire(full_name), TextCodec::ToWire(line));
  }
  std::sort(folder_lines.begin(), folder_lines.end());
  std::string text = "[folder]\r\n";
  for (const auto& entry : folder_lines) text += entry.second;
  // The empty line splits into a single field, so ParseText passes over it.
  text += "\r\n[ftable]\r\n";
  for (const auto& [id, file] : files) {
    text += TextCodec::ToWire(std::to_string(file.file_id) + "|" + std::to_string(file.folder_id) +
                              "|" + file.file_name + "\r\n");
  }
  return text;
}

std::string FolderTable::BuildText(const TreeSnapshot& tree) {
  std::map<std::string, FolderInfo> folders;
  // Keyed anew by full name for the other overload; folders sharing a full name leave a single
  // line.
  for (const auto& [id, folder] : tree.folders) folders[folder.full_name] = folder;
  std::map<int, FileNameInfo> files(tree.files.begin(), tree.files.end());
  std::string text = BuildText(folders, files);
  // The section line is written even when no marks follow, so that ParseText can set `marked`
  // again for such a tree.
  if (tree.marked) {
    text += std::string(kMarkSection) + "\r\n";
    for (const auto& [id, mark] : tree.folder_marks)
      text += TextCodec::ToWire(MarkLine('d', id, mark));
    for (const auto& [id, mark] : tree.file_marks)
      text += TextCodec::ToWire(MarkLine('f', id, mark));
    for (const auto& [origin, announcement] : tree.uploads)
      text += UploadLines(origin, announcement);
  }
  return text;
}

// "w|origin|version|count", then "u|origin|file id|content|since" per file. Readers that do not
// know them skip them: neither has the three fields of a file line nor the kind of a mark line.
std::string FolderTable::UploadLines(int64_t origin, const UploadAnnouncement& announcement) {
  const std::string who = std::to_string(origin);
  std::string lines = "w|" + who + "|" + std::to_string(announcement.version) + "|" +
                      std::to_string(announcement.files.size()) + "\r\n";
  for (const UploadNotice& file : announcement.files)
    lines += "u|" + who + "|" + std::to_string(file.file_id) + "|" + file.content + "|" +
             std::to_string(file.since) + "\r\n";
  return lines;
}

bool FolderTable::ParseUploadLine(const std::vector<std::string_view>& fields, TreeSnapshot& tree) {
  auto sane = [](long long value) { return value >= 0 && value <= kMaxMarkNumber; };
  const bool head = fields[0] == "w" && fields.size() == 4;
  if (!head && !(fields[0] == "u" && fields.size() == 5)) return false;
  const long long origin = Number(fields[1]);  // drawn at random, up to 60 bits
  // Number gives 0 for a field without digits, so this refuses an unreadable origin as well.
  if (origin <= 0) return false;
  if (head) {
    const long long version = Number(fields[2]);
    if (!sane(version)) return false;
    // The subscript creates the entry on first mention, so the "w" line of an origin may come
    // before or after its "u" lines.
    tree.uploads[origin].version = version;
    return true;
  }
  UploadNotice file{Decimal(fields[2]), std::string(fields[3]), Number(fields[4])};
  // Decimal gives 0 for an id outside the int range, which is refused here too.
  if (file.file_id < 1 || !sane(file.since)) return false;
  tree.uploads[origin].files.push_back(file);
  return true;
}

// Live items: "d|id|clock|origin", "f|id|clock|origin|content"; deleted ones in capitals with
// "|from clock|from origin|deleted at|parent|name|path|purged" after the stamp (and the content).
// Readers that do not know the section skip its lines: none has the three fields of a file line.
std::string FolderTable::MarkLine(char kind, int id, const ItemMark& mark) {
  const bool file = kind == 'f';
  // The letter's case carries the deleted flag: 'f' - 'a' + 'A' is 'F'.
  std::string line(1, mark.deleted ? static_cast<char>(kind - 'a' + 'A') : kind);
  line += "|" + std::to_string(id) + "|" + std::to_string(mark.stamp.clock) + "|" +
          std::to_string(mark.stamp.origin);
  if (mark.deleted)
    line += "|" + std::to_string(mark.deleted_from.clock) + "|" +
            std::to_string(mark.deleted_from.origin) + "|" + std::to_string(mark.deleted_at) + "|" +
            std::to_string(mark.parent) + "|" + mark.name + "|" + mark.path + "|" +
            (mark.purged ? "1" : "0");
  // The content comes last in the live and the deleted form, so ParseMarkLine can take it from the
  // last field.
  if (file) line += "|" + mark.content;
  return line + "\r\n";
}

// Builds the mark in a local and stores it once the checks have passed, so a refused line leaves
// the tree as it was. A later line of the same kind and id replaces the earlier one.
bool FolderTable::ParseMarkLine(const std::vector<std::string_view>& fields, TreeSnapshot& tree) {
  if (fields.empty() || fields[0].size() != 1) return false;
  const char kind = fields[0][0];
  if (kind == 'w' || kind == 'u') return ParseUploadLine(fields, tree);
  const bool file = kind == 'f' || kind == 'F', deleted = kind == 'D' || kind == 'F';
  if (!file && kind != 'd' && kind != 'D') return false;
  // Gives 4 fields for "d", 5 for "f", 11 for "D" and 12 for "F". The match must be exact: names
  // are not quoted, so a bar inside one would shift the fields behind it.
  const size_t expected = 4 + (deleted ? 7 : 0) + (file ? 1 : 0);
  if (fields.size() != expected) return false;
  ItemMark mark;
  const int id = Decimal(fields[1]);
  mark.stamp = Stamp{Number(fields[2]), Number(fields[3])};
  // Counters and times far beyond any real one are refused: they are counted on from.
  auto sane = [](long long value) { return value >= 0 && value <= kMaxMarkNumber; };
  if (!sane(mark.stamp.clock)) return false;
  if (deleted) {
    mark.deleted = true;
    mark.deleted_from = Stamp{Number(fields[4]), Number(fields[5])};
    mark.deleted_at = Number(fields[6]);
    if (!sane(mark.deleted_from.clock) || !sane(mark.deleted_at)) return false;
    mark.parent = Decimal(fields[7]);
    mark.name = std::string(fields[8]);
    mark.path = std::string(fields[9]);
    mark.purged = fields[10] == "1";
  }
  if (file) mark.content = std::string(fields.back());
  (file ? tree.file_marks : tree.folder_marks)[id] = mark;
  return true;
}

// Makes one message whatever the size of the text; splitting is up to WriteTable.
bool FolderTable::WriteMessage(const std::string& text, int version, const std::string& user,
                               const std::string& temp_dir, std::string& message_path,
                               FileInfo& record, const DiskCipher* cipher) {
  record = FileInfo{};
  record.kind = kRecordTable;
  return Write(text, version, user, temp_dir, message_path, record, cipher);
}

bool FolderTable::WriteTable(const std::string& text, int version, const std::string& user,
                             const std::string& temp_dir, long long max_message,
                             std::vector<std::string>& message_paths, FileInfo& record,
                             const DiskCipher* cipher) {
  message_paths.clear();
  const size_t count = PiecesFor(text.size(), max_message);
  std::string path;
  // Pieces are made by leaving out the head, which JoinPieces puts back. A text that does not open
  // with it could not be restored that way and goes out as one message.
  if (count == 1 || text.compare(0, kTableHead.size(), kTableHead) != 0) {
    if (!WriteMessage(text, version, user, temp_dir, path, record, cipher)) return false;
    message_paths.push_back(path);
    return true;
  }
  // Refused before anything is written, as ReadPiece accepts no more pieces than this.
  if (count > static_cast<size_t>(kMaxPieces)) return false;
  Md5Digest digest;
  // The digest covers the whole text with its head, the same bytes JoinPieces hashes after putting
  // the head back.
  digest.Update(text);
  record = FileInfo{};
  record.kind = kRecordTable;
  record.file_id = version;
  record.md5 = digest.Text();
  record.size = record.total_size = static_cast<int64_t>(text.size());
  record.part = 1;
  record.total_part = static_cast<int>(count);
  const std::string_view body = std::string_view(text).substr(kTableHead.size());
  // Rounded up so that `count` pieces cover the body: 10000 bytes in 3 pieces give 3334, 3334 and
  // 3332. A cut may fall inside a line or a multi-byte character, so pieces are joined as bytes
  // before decoding.
  const size_t room = (body.size() + count - 1) / count;
  for (size_t i = 0; i < count; ++i) {
    FileInfo piece;
    piece.kind = kRecordTable;
    piece.part = static_cast<int>(i + 1);
    piece.total_part = static_cast<int>(count);
    if (!Write(std::string(body.substr(i * room, room)), version, user, temp_dir, path, piece,
               cipher, record.md5)) {
      // Write cleans up after its own failure; the pieces finished earlier have to go here, so
      // that the caller gets either a full set or no paths.
      for (const std::string& made : message_paths) unlink(made.c_str());
      message_paths.clear();
      return false;
    }
    message_paths.push_back(path);
  }
  return true;
}

// With `max_message` 1016384 the room is 1000000 / 4 * 3 * 76 / 78 = 730769 bytes. A text of
// 2000000 bytes less its head of 10 then needs 3 pieces. A limit below the margin falls back to
// kMinPiece.
size_t FolderTable::PiecesFor(size_t size, long long max_message) {
  // Base64 takes four bytes for three and a line end every 76; the headers fit the margin.
  const long long room =
      std::max<long long>(kMinPiece, (max_message - kPieceMargin) / 4 * 3 * 76 / 78);
  const long long bytes = static_cast<long long>(size);
  if (bytes <= room) return 1;
  // At least 2, because a text just over the room can fit once its head is left out: 730770 bytes
  // leave a body of 730760, which would round to 1 and make WriteTable send the text uncut.
  return static_cast<size_t>(std::max<long long>(
      2, (bytes - static_cast<long long>(kTableHead.size()) + room - 1) / room));
}

// Takes what ParseFolderTable turns away, a table message with more than one part. `wire` and
// `meta` may be filled even when the result is false.
bool FolderTable::ReadPiece(std::string_view message, std::string& wire, FileInfo& meta,
                            const DiskCipher* cipher) {
  return MessageWire(message, wire, meta, cipher) && meta.kind == kRecordTable &&
         meta.total_part > 1 && meta.total_part <= kMaxPieces && meta.part >= 1 &&
         meta.part <= meta.total_part;
}

bool FolderTable::JoinPieces(const std::vector<std::string>& pieces, const std::string& md5,
                             std::string& text) {
  std::string wire(kTableHead);
  for (const std::string& piece : pieces) {
    // Tested before appending, so the joined text does not grow past the limit ParseText also
    // applies.
    if (wire.size() + piece.size() > kMaxText) return false;
    wire += piece;
  }
  Md5Digest digest;
  digest.Update(wire);
  // A piece that is lost, swapped or from another table changes the digest; `text` is then left
  // alone.
  if (digest.Text() != md5) return false;
  text = TextCodec::FromWire(wire);
  return true;
}

bool FolderTable::WriteChange(const std::string& text, int version, const std::string& follows,
                              int64_t origin, int64_t seq, const std::string& user,
                              const std::string& temp_dir, std::string& message_path,
                              FileInfo& record, const DiskCipher* cipher) {
  record = FileInfo{};
  record.kind = kRecordChange;
  record.follows = follows;
  record.origin = origin;
  record.seq = seq;
  // The chain goes into the text as well as the record, since ParseChange compares the two. The
  // record's chain fields must therefore be set before this call.
  return Write(ChainLine(record) + text, version, user, temp_dir, message_path, record, cipher);
}

// Saves the text to a temporary file, takes size, time and digest from that file into `record`,
// then has EmlWriter build the message from it. `message_path` is of use only when the result is
// true.
bool FolderTable::Write(const std::string& text, int version, const std::string& user,
                        const std::string& temp_dir, std::string& message_path, FileInfo& record,
                        const DiskCipher* cipher, const std::string& whole_md5) {
  const std::string table_path = CreateUniqueFile(temp_dir, "folder", ".txt");
  if (table_path.empty()) return false;
  FileHandle table(table_path, "wbe");
  // The file must be closed before GetFileDigest reads it by path, or buffered bytes could be
  // missing from the digest.
  bool ok = table && table.Write(text) && table.Close();
  record.name = record.kind == kRecordChange ? "change.txt" : "folder.txt";
  record.file_id = version;
  // A piece arrives with its part numbers set and keeps them; other messages become part 1 of 1.
  if (record.total_part < 1) record.part = record.total_part = 1;
  record.from = record.to = user;
  // Serves the writer below; the file is gone by the time the caller sees the record.
  record.local_path = table_path;
  ok = ok && EmlWriter::GetFileDigest(table_path, record.size, record.time, record.md5);
  record.total_size = record.size;
  if (ok) {
    VLOG(LOG_INFO, "upfolder:%s", TextCodec::FromWire(text).c_str());
    // Named by its own bytes: the pieces of one table carry one digest.
    message_path = CreateUniqueFile(temp_dir, record.md5, ".eml");
    // Has to come after the message is named and before the writer runs, so that the piece carries
    // its table's digest.
    if (!whole_md5.empty()) record.md5 = whole_md5;
    long long length = 0;
    EmlWriter writer(record);
    writer.cipher = cipher;
    ok = !message_path.empty() && writer.SaveToEml(message_path, length);
    if (!ok && !message_path.empty()) unlink(message_path.c_str());
  }
  // Reached on success and failure alike, so the plain text does not stay behind in `temp_dir`.
  unlink(table_path.c_str());
  return ok;
}

// When an id occurs twice the later line wins. The tree is not cleared first, and marks go
// straight into it while parsing, so pass an empty one and drop it on false.
bool FolderTable::ParseSnapshot(std::string_view text, TreeSnapshot& tree) {
  std::vector<FolderInfo> folders;
  std::vector<FileNameInfo> files;
  if (!ParseText(text, folders, files, &tree)) return false;
  for (const FolderInfo& folder : folders) tree.folders[folder.id] = folder;
  for (const FileNameInfo& file : files) tree.files[file.file_id] = file;
  return true;
}

bool FolderTable::MessageWire(std::string_view message, std::string& wire, FileInfo& meta,
                              const DiskCipher* cipher) {
  EmlReader reader;
  reader.ParseText(message);
  // Comes before the checks because OpenTable needs the version and digest, and callers test the
  // kind and part numbers.
  reader.GetMeta(meta);
  if (reader.Attachments().empty()) return false;
  const std::string& stored = reader.Attachments().begin()->second;
  // Without a cipher the attachment is taken as it is stored.
  if (cipher == nullptr) {
    wire = stored;
    return true;
  }
  if (cipher->OpenTable(meta.file_id, meta.md5, stored, wire)) return true;
  VLOG(LOG_ERROR, "folder table %d is %s", meta.file_id, DiskCipher::kRefused);
  return false;
}

bool FolderTable::TableText(std::string_view message, std::string& text, FileInfo& meta,
                            const DiskCipher* cipher) {
  std::string wire;
  if (!MessageWire(message, wire, meta, cipher)) return false;
  text = TextCodec::FromWire(wire);
  VLOG(LOG_INFO, "Download Folder:%s", text.c_str());
  return true;
}

bool FolderTable::ParseChange(std::string_view message, TreeDelta& delta, FileInfo& meta,
                              const DiskCipher* cipher) {
  std::string text;
  // TableText has to run first, as it fills the `meta` whose kind is tested next.
  if (!TableText(message, text, meta, cipher) || meta.kind != kRecordChange) return false;
  // The chain is read from the text, which the digest (and on an encrypted disk the seal)
  // covers; a header that says otherwise was altered.
  FileInfo chain;
  return ParseChangeText(text, chain, delta) && chain.follows == meta.follows &&
         chain.origin == meta.origin && chain.seq == meta.seq;
}

bool FolderTable::ParseChangeText(std::string_view text, FileInfo& chain, TreeDelta& delta) {
  delta = TreeDelta{};
  const size_t end = text.find("\r\n");
  if (end == std::string_view::npos) return false;
  const std::vector<std::string_view> fields = SplitFields(text.substr(0, end));
  if (fields.size() != 4 || fields[0] != "[follows]") return false;
  chain = FileInfo{};
  chain.kind = kRecordChange;
  chain.follows = std::string(fields[1]);
  chain.origin = Number(fields[2]);
  chain.seq = Number(fields[3]);
  // Writing the chain out again accepts just the one spelling ChainLine produces: "07" reads as 7
  // but is written "7", so that line is refused. The delta starts after the two bytes of the CRLF.
  return chain.origin > 0 && chain.seq > 0 && ChainLine(chain) == text.substr(0, end + 2) &&
         TreeDelta::Parse(text.substr(end + 2), delta);
}

// Used for writing a change and for checking one, so a new format here makes changes already
// stored unreadable.
std::string FolderTable::ChainLine(const FileInfo& record) {
  return "[follows]|" + record.follows + "|" + std::to_string(record.origin) + "|" +
         std::to_string(record.seq) + "\r\n";
}

bool FolderTable::ParseFolderTable(std::string_view message, TreeSnapshot& tree, FileInfo& meta,
                                   const DiskCipher* cipher) {
  std::string text;
  // A message that is one piece of several is refused, as its names are incomplete until joined.
  return TableText(message, text, meta, cipher) && meta.kind == kRecordTable &&
         meta.total_part <= 1 && ParseSnapshot(text, tree);
}

// Passes neither a cipher nor a tree for marks, so the table is read as stored and its mark lines
// are skipped.
bool FolderTable::ParseFolderTable(std::string_view message, std::vector<FolderInfo>& folders,
                                   std::vector<FileNameInfo>& files, FileInfo& meta) {
  std::string text;
  return TableText(message, text, meta) && meta.kind == kRecordTable && meta.total_part <= 1 &&
         ParseText(text, folders, files);
}

bool FolderTable::ParseText(std::string_view text, std::vector<FolderInfo>& folders,
                            std::vector<FileNameInfo>& files, TreeSnapshot* marks) {
  if (text.size() > kMaxText) return false;
  const std::string_view start_marker = "[folder]\r\n";
  // Anything ahead of the marker is skipped.
  size_t pos = text.find(start_marker);
  if (pos == std::string_view::npos) return false;
  pos += start_marker.size();
  std::string line;
  // The sections follow one another, folders, files, marks, and there is no way back to an earlier
  // one.
  bool in_files = false, in_marks = false;
  size_t mark_lines = 0;
  while (NextLine(text, pos, line)) {
    // Only the whole line is the marker: "[ftable]" is also a legal folder name.
    if (!in_files && line == "[ftable]") {
      in_files = true;
      continue;
    }
    if (in_files && line == kMarkSection) {
      in_marks = true;
      if (marks != nullptr) marks->marked = true;
      continue;
    }
    // Marks get their own allowance on top of the entries: up to 2400000 lines together, of which
    // 1200000 may be folders and files.
    if (folders.size() + files.size() + mark_lines >= 2 * kMaxEntries) return false;
    std::vector<std::string_view> fields = SplitFields(line);
    if (in_marks) {
      // A line ParseMarkLine does not accept is passed over and not counted, so unknown kinds do
      // not spoil the table.
      if (marks != nullptr && ParseMarkLine(fields, *marks)) ++mark_lines;
      continue;
    }
    if (folders.size() + files.size() >= kMaxEntries) return false;
    if (!in_files && fields.size() > 3) {
      FolderInfo folder;
      folder.id = Decimal(fields[0]);
      folder.parent_id = Decimal(fields[1]);
      folder.name = std::string(fields[2]);
      folder.full_name = std::string(fields[3]);
      // Five fields include the time; with any other count the folder gets the current time.
      folder.time = fields.size() == 5 ? Decimal64(fields[4]) : std::time(nullptr);
      folders.push_back(folder);
    } else if (in_files && fields.size() == 3) {
      // The line holds file id, folder id, name, while FileNameInfo takes the name first.
      files.push_back(FileNameInfo{std::string(fields[2]), Decimal(fields[0]), Decimal(fields[1])});
    }
  }
  // Lines with an unexpected number of fields were skipped, and an empty table is valid: the
  // marker alone gives true and adds nothing.
  return true;
}
