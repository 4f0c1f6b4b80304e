#pragma once

#include <functional>
#include <string>

#include "app/FileHandle.h"
#include "message/EmlWriter.h"
#include "message/Md5Digest.h"

// A storage message made while it is sent, byte for byte what EmlWriter::SaveToEml writes: its
// length is known before the first byte (header, the part's bytes as base64 lines, closing
// boundary), and the part's bytes are read from its file block by block, so no message file
// is written and memory does not grow with the part. An encrypted disk's part is the exception:
// its seal covers the whole part, which is held (at most DiskCipher::kMaxPartBytes) while sent.
class EmlStream {
 public:
  // The header (and its Date: `stamp`, or now) is fixed here. With an encrypted disk's
  // `cipher` the name and the bytes go sealed.
  explicit EmlStream(const FileInfo& part, std::time_t stamp = 0,
                     const DiskCipher* cipher = nullptr);

  // Opens the part's file at the part's offset; false when it cannot be read. A part to be
  // sealed is read (and checked) whole here: false also when it fails the checks.
  bool Open();
  long long length() const { return length_; }
  // The message's header block, as sent.
  const std::string& header() const { return header_; }
  // Up to `size` next bytes into `buffer`: their count, 0 at the end, -1 when the file ended
  // before the part did or could not be read (a changed file must not be stored short).
  long long Read(char* buffer, size_t size);

  // Called with the part's file once its last byte is read, before the message ends: false (the
  // file changed while it was read) fails the read, so no whole message reaches the server.
  std::function<bool(int fd)> check_at_end;
  // When set, the digest (Md5Digest text) the part's bytes must have: other bytes fail the read
  // at the same point.
  std::string expected_digest;
  bool check_failed() const { return check_failed_; }

  // Bytes of `size` input bytes as base64 lines with CRLF.
  static long long EncodedLength(long long size);

 private:
  bool Refill();
  bool ReadSealed();
  // The part's bytes are all read: on to the closing boundary, if check_at_end agrees.
  bool EndOfPart();

  FileInfo part_;
  EmlWriter writer_;
  std::string sealed_;  // a sealed part's attachment bytes
  size_t sealed_at_ = 0;
  std::string header_;
  std::string closing_;
  long long length_ = 0;
  FileHandle in_;
  long long left_ = 0;  // part bytes not read yet
  int stage_ = 0;       // 0 header, 1 body, 2 closing, 3 done
  std::string pending_;
  size_t at_ = 0;
  bool check_failed_ = false;
  Md5Digest digest_;
};
