#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/PartSeal.h"
#include "message/PartMeta.h"
#include "message/WireRecords.h"

class DiskCipher;

// Writes one storage message (a file part, or the folder table when kind is not 1) into a
// local file. The part's bytes are streamed from local_path in blocks, so memory does not grow
// with the part size (except for a sealed part, read whole).
class EmlWriter {
 public:
  explicit EmlWriter(const FileInfo& info);

  // False when the output cannot be written, local_path cannot be read, or local_path ends before
  // the part's size (a changed file must not be stored short). `length` is the message size.
  bool SaveToEml(const std::string& path, long long& length);

  // Size, modification time and digest text of a whole file; false when it cannot be read or is
  // 2 GiB or larger.
  static bool GetFileDigest(const std::string& path, int64_t& size, int64_t& time,
                            std::string& md5);
  // The same, read once, with the digest of every `part_size` bytes in `part_md5s` (one, of
  // nothing, for an empty file): what each part's message must carry.
  static bool GetFileDigest(const std::string& path, int64_t part_size, int64_t& size,
                            int64_t& time, std::string& md5, std::vector<std::string>& part_md5s);
  static std::string Base64Encode(std::string_view bytes);
  // The largest part whose message stays within `message_limit` bytes (a server's APPENDLIMIT),
  // its header and line ends counted; 0 when no part fits.
  static int64_t PartBytesWithin(long long message_limit);
  // What a message's header, boundaries and longest name may take beside the encoded bytes.
  static constexpr long long kMessageOverhead = 16384;
  // Each digest byte in lower-case hexadecimal without zero padding: 16 to 32 characters.
  static std::string DigestText(const unsigned char digest[16]);

  // What ends every message: the closing boundary.
  static std::string ClosingText();

  // Pieces of the header block, in wire bytes.
  std::string HeaderBlock() const;
  std::string SubjectLine() const;
  std::string EncodedName() const;
  PartMeta Meta() const;
  // The part message's Message-ID ("" for the folder table, which has none).
  std::string MessageId() const;
  std::string MessageIdLine() const;
  std::string MetaHeader() const;
  static std::string Fold(const std::string& header);
  static std::string DateText(std::time_t when);

  static constexpr const char* kBoundary = "next-part-23b23mb3tsfd1dfasdf";
  static constexpr size_t kReadBlock = 48 * 2048;  // whole base64 lines, under 102400 bytes

  // Where the part's bytes start in the file.
  long long PartOffset() const;

  // The time the message is stamped with; 0 takes the current time.
  std::time_t stamp = 0;
  // An encrypted disk's cipher: the name and the bytes go sealed (the metadata's numbers and
  // digest stay readable). Null for a plain disk.
  const DiskCipher* cipher = nullptr;

  // Seals `bytes` (the part's bytes, or the folder table's text) into the attachment's bytes of
  // an encrypted disk's message.
  void Seal(std::string& bytes) const;
  // What a part's seal binds it to, the part carrying the file id `file_id`.
  static PartBinding BindingOf(const FileInfo& part, int32_t file_id);
  // The attachment's length for a part or table of `size` bytes.
  long long StoredSize(long long size) const;

 private:
  bool IsFilePart() const { return info_.kind == 1; }
  std::time_t Now() const { return stamp != 0 ? stamp : std::time(nullptr); }
  bool WriteBody(FILE* out) const;
  bool WriteSealedBody(FILE* in, FILE* out) const;
  // The name the message shows: the file's, or on an encrypted disk its sealed form.
  std::string ShownName() const;

  FileInfo info_;
};
