/*
 * Turns one FileInfo into a mail message with a single base64 attachment, and computes the file
 * digests such messages carry. SaveToEml writes the header block, the body and the closing
 * boundary in that order. The header pieces are derived from info_, stamp and cipher, so the
 * latter two must be set before any piece is built. When a cipher is set, the body takes a
 * separate path that holds the whole part in memory to seal it; otherwise it is copied block by
 * block.
 */
#include "message/EmlWriter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/Base64.h"
#include "app/FileHandle.h"
#include "app/Logger.h"
#include "crypto/DiskCipher.h"
#include "message/Md5Digest.h"
#include "message/TextCodec.h"

namespace {

// The fixed Chinese texts of the format, as GB2312 bytes.
constexpr const char* kSubjectPrefix = "\xCE\xC4\xBC\xFE:";   // 文件:
// Together with the two texts below this makes the part suffix: part 2 of 5 ends the subject with
// (第2部分,共5部分) and the attachment name with (第2部分).
constexpr const char* kPartOpen = "(\xB5\xDA";                // (第
constexpr const char* kPartClose = "\xB2\xBF\xB7\xD6)";       // 部分)
constexpr const char* kPartOf = "\xB2\xBF\xB7\xD6,\xB9\xB2";  // 部分,共
constexpr const char* kFolderTableSubject =                   // 文件夹信息表(千万勿删)
    "\xCE\xC4\xBC\xFE\xBC\xD0\xD0\xC5\xCF\xA2\xB1\xED(\xC7\xA7\xCD\xF2\xCE\xF0\xC9\xBE)";
// Counts the characters taken from the header for each line, not the tab that starts a
// continuation.
constexpr size_t kFoldWidth = 72;

// The charset label is fixed, so the text must already be in wire bytes; UTF-8 passed here would
// be mislabelled.
std::string EncodedWord(const std::string& wire_text) {
  return "=?gb2312?B?" + Base64::Encode(wire_text) + "?=";
}

}  // namespace

EmlWriter::EmlWriter(const FileInfo& info) : info_(info) {}

std::string EmlWriter::Base64Encode(std::string_view bytes) { return Base64::Encode(bytes); }

// Day and month names come from fixed tables, so the process locale cannot change them.
std::string EmlWriter::DateText(std::time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local {};
  localtime_r(&when, &local);
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %02d %02d:%02d:%02d +0800", kDays[local.tm_wday],
           local.tm_mday, kMonths[local.tm_mon], local.tm_year % 100, local.tm_hour, local.tm_min,
           local.tm_sec);
  return text;
}

// Every kind other than 1 gets the fixed folder table subject, change records included if their
// kind differs from 1; a file part shows its name, with the part suffix when the file is split.
std::string EmlWriter::SubjectLine() const {
  if (!IsFilePart()) return std::string("Subject:") + EncodedWord(kFolderTableSubject);
  std::string text = kSubjectPrefix + TextCodec::ToWire(ShownName());
  if (info_.total_part > 1)
    text += kPartOpen + std::to_string(info_.part) + kPartOf + std::to_string(info_.total_part) +
            kPartClose;
  return "Subject:" + EncodedWord(text);
}

// Subject and attachment name both go through here, so with a cipher neither is built from the
// plain name.
std::string EmlWriter::ShownName() const {
  return cipher != nullptr ? cipher->SealName(info_.file_id, info_.name) : info_.name;
}

// The surrounding quotes are part of the result: it goes as it stands into the MIME fields and
// into the metadata's file entry.
std::string EmlWriter::EncodedName() const {
  std::string text = TextCodec::ToWire(ShownName());
  if (info_.total_part > 1) text += kPartOpen + std::to_string(info_.part) + kPartClose;
  return "\"" + EncodedWord(text) + "\"";
}

// Collects what the metadata header encodes. A table leaves the file name and total size at their
// defaults, while a part leaves the folder name unset.
PartMeta EmlWriter::Meta() const {
  PartMeta meta;
  meta.folder_table = !IsFilePart();
  if (meta.folder_table) {
    meta.folder = "folder.txt";
    meta.part = info_.part;
    meta.total_part = info_.total_part;
  } else {
    meta.file = EncodedName();
    meta.total_size = info_.total_size;
    meta.part = info_.part;
    meta.total_part = info_.total_part;
  }
  meta.id = info_.file_id;
  meta.size = info_.size;
  // A file part carries the file's own modification time, which every installation gives back;
  // a folder table the time it was written.
  meta.time = !meta.folder_table && info_.time > 0 ? info_.time : Now();
  meta.md5 = info_.md5;
  // A sealed part checks out by its seal; its plain digest would only tell of its bytes.
  if (!meta.folder_table && cipher == nullptr) meta.part_md5 = info_.part_md5;
  meta.change = info_.kind == kRecordChange;
  if (meta.change) {
    // Replaces any folder name set above, so the order of these two blocks matters.
    meta.folder = "change.txt";
    meta.follows = info_.follows;
    meta.origin = info_.origin;
    meta.seq = info_.seq;
  }
  return meta;
}

// Cuts by position alone, without looking for spaces: 150 characters become lines of 72, 72 and 6,
// joined by CRLF and a tab. An empty header stays empty.
std::string EmlWriter::Fold(const std::string& header) {
  std::string folded;
  for (size_t offset = 0; offset < header.size(); offset += kFoldWidth) {
    if (offset > 0) folded += "\r\n\t";
    folded.append(header, offset, kFoldWidth);
  }
  return folded;
}

std::string EmlWriter::MetaHeader() const {
  const PartMeta meta = Meta();
  // The field name is folded along with its value, so the 12 characters of "X-vlq-info: " leave 60
  // base64 characters on the first line.
  return Fold(std::string(meta.change ? "X-vlq-change: " : "X-vlq-info: ") +
              Base64::Encode(meta.Text()));
}

// Ends with the empty line that closes the attachment's own header, so the base64 lines can follow
// directly. MessageIdLine brings its own line end, because a bare CRLF for a message without an id
// would end the header block early.
std::string EmlWriter::HeaderBlock() const {
  const std::string boundary = kBoundary;
  // Built once so that both MIME fields carry the same text.
  const std::string name = EncodedName();
  return "Date:" + DateText(Now()) + "\r\n" +                               //
         "From:<" + info_.from + ">\r\n" +                                  //
         "To:<" + info_.to + ">\r\n" +                                      //
         SubjectLine() + "\r\n" +                                           //
         MessageIdLine() +                                                  //
         "X-Mailer: velquor 1.0\r\n" +                                      //
         MetaHeader() + "\r\n" +                                            //
         "MIME-Version: 1.0\r\n" +                                          //
         "Content-type: multipart/mixed;\r\n" +                             //
         " boundary=\"" + boundary + "\"\r\n" +                             //
         "\r\n" +                                                           //
         "--" + boundary + "\r\n" +                                         //
         "Content-Type: application/octet-stream; name=" + name + "\r\n" +  //
         "Content-Disposition: attachment; filename=" + name + "\r\n" +     //
         "Content-Transfer-Encoding: base64\r\n\r\n";
}

// A part's id is the same at every try of it, so that a try whose answer was lost can be
// looked for before the part is sent again; another file or part never has it.
std::string EmlWriter::MessageId() const {
  if (!IsFilePart()) return "";
  // Part 2 of 5 of file 12 with 1000 bytes in total starts "<p12.2.5.1000.", followed by the
  // digest of the whole file. Changing this layout would keep earlier tries from being found.
  return "<p" + std::to_string(info_.file_id) + "." + std::to_string(info_.part) + "." +
         std::to_string(info_.total_part) + "." + std::to_string(info_.total_size) + "." +
         info_.md5 + "@velquor.invalid>";
}

std::string EmlWriter::MessageIdLine() const {
  const std::string id = MessageId();
  return id.empty() ? id : "Message-ID: " + id + "\r\n";
}

// The last part starts where the equal-sized parts before it end. A piece of a table is a file
// of its own.
long long EmlWriter::PartOffset() const {
  if (info_.total_part <= 1 || !IsFilePart()) return 0;
  // Parts before the last share one size, so this part's own size gives the offset; the cast makes
  // the product a long long.
  if (info_.part < info_.total_part) return static_cast<long long>(info_.part - 1) * info_.size;
  // The last part may be shorter, so the common size is worked out from the rest: 1000 bytes in 4
  // parts with a last one of 100 gives (1000 - 100) / 3 = 300, and the offset is 900.
  return static_cast<long long>(info_.total_size - info_.size) / (info_.total_part - 1) *
         (info_.part - 1);
}

// Needs a non-null cipher, which callers check first. A table is bound to its id and digest, a
// part to the full binding from BindingOf.
void EmlWriter::Seal(std::string& bytes) const {
  if (!IsFilePart()) {
    bytes = cipher->SealTable(info_.file_id, info_.md5, bytes);
    return;
  }
  cipher->SealPartInPlace(BindingOf(info_, info_.file_id), bytes);
}

// The id is passed separately, so a binding can be made for an id other than the one in the
// record. The digest is that of the whole file, not of the part.
PartBinding EmlWriter::BindingOf(const FileInfo& part, int32_t file_id) {
  PartBinding binding;
  binding.file_id = file_id;
  binding.part = part.part;
  binding.total_part = part.total_part;
  binding.total_size = part.total_size;
  binding.file_md5 = part.md5;
  return binding;
}

// EmlStream announces its length from this value, so it must match the size Seal really produces.
long long EmlWriter::StoredSize(long long size) const {
  return cipher != nullptr ? size + static_cast<long long>(PartSeal::kOverhead) : size;
}

// A sealed part is read whole: the seal covers all of its bytes at once.
bool EmlWriter::WriteSealedBody(FILE* in, FILE* out) const {
  std::string sealed(static_cast<size_t>(info_.size), '\0');
  // A file that ends early fails here, before anything is sealed or written.
  if (fread(sealed.data(), 1, sealed.size(), in) != sealed.size()) return false;
  Seal(sealed);
  std::string encoded;
  Base64::EncodeLines(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                      encoded);
  return fwrite(encoded.data(), 1, encoded.size(), out) == encoded.size();
}

// Writes the attachment's base64 lines only; header and closing text come from SaveToEml. A plain
// part of size 0 writes nothing and succeeds.
bool EmlWriter::WriteBody(FILE* out) const {
  FileHandle in(info_.local_path, "rbe");
  if (!in || fseeko(in.get(), PartOffset(), SEEK_SET) != 0) return false;
  if (cipher != nullptr) return WriteSealedBody(in.get(), out);
  VLOG(LOG_DEBUG, "begin write eml");
  // The block size is a whole number of base64 lines, so the separately encoded blocks join
  // without a short line or padding in the middle.
  std::vector<unsigned char> block(kReadBlock);
  std::string encoded;
  long long left = info_.size;
  while (left > 0) {
    size_t want =
        left < static_cast<long long>(kReadBlock) ? static_cast<size_t>(left) : kReadBlock;
    size_t got = fread(block.data(), 1, want, in.get());
    if (got != want) return false;  // a read error, or the file is shorter than the part
    encoded.clear();
    Base64::EncodeLines(block.data(), got, encoded);
    if (fwrite(encoded.data(), 1, encoded.size(), out) != encoded.size()) return false;
    left -= static_cast<long long>(got);
  }
  VLOG(LOG_DEBUG, "end write eml");
  return true;
}

std::string EmlWriter::ClosingText() { return std::string("\r\n\r\n--") + kBoundary + "--\r\n"; }

bool EmlWriter::SaveToEml(const std::string& path, long long& length) {
  FileHandle out(path, "wbe");
  if (!out) return false;
  std::string header = HeaderBlock();
  if (!out.Write(header) || !WriteBody(out.get())) return false;
  if (!out.Write(ClosingText())) return false;
  // The position counts bytes still buffered, so it is the full message size, but it has to be
  // taken before the close.
  length = ftello(out.get());
  // Buffered data may reach the disk only at the close, so its result decides whether the message
  // was saved.
  return out.Close();
}

int64_t EmlWriter::PartBytesWithin(long long message_limit) {
  if (message_limit <= kMessageOverhead) return 0;
  // Counts whole encoded lines, each with its CRLF, and drops the remainder; a limit that leaves
  // less than one line beyond the overhead therefore gives 0.
  const long long lines =
      (message_limit - kMessageOverhead) / static_cast<long long>(Base64::kLineChars + 2);
  return lines * static_cast<long long>(Base64::kLineBytes);
}

std::string EmlWriter::DigestText(const unsigned char digest[16]) {
  std::string text;
  char byte[3];
  for (int i = 0; i < 16; ++i) {
    // Without padding, byte 0x0a becomes "a" and 0xb2 becomes "b2". Byte limits are lost, so the
    // text suits comparison but cannot be turned back into bytes.
    snprintf(byte, sizeof byte, "%x", digest[i]);
    text += byte;
  }
  return text;
}

bool EmlWriter::GetFileDigest(const std::string& path, int64_t& size, int64_t& time,
                              std::string& md5) {
  std::vector<std::string> unused;
  // A part size of 0 turns the part digests off and leaves the list empty.
  return GetFileDigest(path, 0, size, time, md5, unused);
}

// Feeds each block to the whole-file digest and, cut at part borders, to the current part's
// digest. The size, time and digest outputs are set only on success, but part_md5s is cleared and
// filled along the way.
bool EmlWriter::GetFileDigest(const std::string& path, int64_t part_size, int64_t& size,
                              int64_t& time, std::string& md5,
                              std::vector<std::string>& part_md5s) {
  FileHandle in(path, "rbe");
  if (!in) return false;
  Md5Digest digest;
  Md5Digest part;
  long long part_left = part_size;
  part_md5s.clear();
  std::vector<char> block(1 << 16);
  for (;;) {
    size_t got = fread(block.data(), 1, block.size(), in.get());
    digest.Update(std::string_view(block.data(), got));
    // A block may span a part border: with parts of 100000 bytes, the second block of 65536 gives
    // 34464 to part 1 and the other 31072 to part 2.
    for (size_t at = 0; part_size > 0 && at < got;) {
      const size_t take = static_cast<size_t>(std::min<long long>(part_left, got - at));
      part.Update(std::string_view(block.data() + at, take));
      at += take;
      part_left -= static_cast<long long>(take);
      if (part_left > 0) continue;
      part_md5s.push_back(part.Text());
      part = Md5Digest();
      part_left = part_size;
    }
    // A short read means either the end of the file or an error; ferror tells them apart after the
    // loop.
    if (got < block.size()) break;
  }
  // Adds the unfinished last part, or one digest of nothing for an empty file. A file of exactly
  // 200000 bytes in parts of 100000 gets no third entry.
  if (part_size > 0 && (part_left < part_size || part_md5s.empty()))
    part_md5s.push_back(part.Text());
  if (ferror(in.get())) return false;
  std::string text = digest.Text();
  if (!digest.ok()) return false;
  struct stat info {};
  // Takes the count of digested bytes rather than the file system's size, so size and digest
  // describe the same data.
  size = static_cast<int64_t>(digest.bytes());
  // Falls back to the current time when the file's own is unavailable or not positive.
  time =
      fstat(fileno(in.get()), &info) == 0 && info.st_mtime > 0 ? info.st_mtime : std::time(nullptr);
  md5 = text;
  return true;
}
