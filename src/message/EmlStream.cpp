/*
 * Serves a message as a byte stream without building it as a whole. The constructor fixes the
 * header, the closing text and the total length; Open must succeed before Read. Read copies out of
 * pending_ and calls Refill whenever that runs empty, and stage_ moves from header through body to
 * closing. With a cipher, Open has already read, checked and sealed the part, so Refill encodes
 * from memory instead of the file.
 */
#include "message/EmlStream.h"

#include <cstring>
#include <vector>

#include "app/Base64.h"

EmlStream::EmlStream(const FileInfo& part, std::time_t stamp, const DiskCipher* cipher)
    : part_(part), writer_(part) {
  // Both settings must be in place before HeaderBlock and StoredSize run, since the date, the
  // shown name and the length depend on them.
  writer_.stamp = stamp;
  writer_.cipher = cipher;
  header_ = writer_.HeaderBlock();
  closing_ = EmlWriter::ClosingText();
  length_ = static_cast<long long>(header_.size()) + EncodedLength(writer_.StoredSize(part.size)) +
            static_cast<long long>(closing_.size());
}

long long EmlStream::EncodedLength(long long size) {
  const long long line = static_cast<long long>(Base64::kLineBytes);
  const long long full = size / line, rest = size % line;
  const long long chars = static_cast<long long>(Base64::kLineChars) + 2;
  // A short last line is padded to four-character groups and gets its own CRLF: 4 left-over bytes
  // give (4 + 2) / 3 * 4 + 2 = 10.
  return full * chars + (rest == 0 ? 0 : (rest + 2) / 3 * 4 + 2);
}

bool EmlStream::Open() {
  in_ = FileHandle(part_.local_path, "rbe");
  if (!in_ || fseeko(in_.get(), writer_.PartOffset(), SEEK_SET) != 0) return false;
  left_ = part_.size;
  return writer_.cipher == nullptr || ReadSealed();
}

// The seal covers the whole part: it is read, checked and sealed before the first byte goes.
bool EmlStream::ReadSealed() {
  // Room for the seal's nonce and tag, so that sealing moves no bytes to a new buffer.
  sealed_.reserve(static_cast<size_t>(writer_.StoredSize(part_.size)));
  sealed_.resize(static_cast<size_t>(part_.size));
  if (fread(sealed_.data(), 1, sealed_.size(), in_.get()) != sealed_.size()) return false;
  if (!expected_digest.empty()) digest_.Update(sealed_);
  left_ = 0;
  const bool checked = EndOfPart();
  // EndOfPart moved the stage on to the closing text, but the header has not gone out yet.
  stage_ = 0;
  if (!checked) return false;
  writer_.Seal(sealed_);
  return true;
}

bool EmlStream::Refill() {
  pending_.clear();
  at_ = 0;
  if (stage_ == 0) {
    pending_ = header_;
    stage_ = 1;
    if (writer_.cipher != nullptr) return true;
    // An empty part has no body block to trigger the final check, so it runs here and the body
    // stage is skipped.
    return left_ > 0 || EndOfPart();
  }
  if (stage_ == 1 && writer_.cipher != nullptr) {
    const size_t take = std::min(sealed_.size() - sealed_at_, EmlWriter::kReadBlock);
    Base64::EncodeLines(reinterpret_cast<const unsigned char*>(sealed_.data() + sealed_at_), take,
                        pending_);
    sealed_at_ += take;
    if (sealed_at_ == sealed_.size()) stage_ = 2;
    return true;
  }
  if (stage_ == 1) {
    std::vector<unsigned char> block(EmlWriter::kReadBlock);
    const size_t want =
        left_ < static_cast<long long>(block.size()) ? static_cast<size_t>(left_) : block.size();
    const size_t got = fread(block.data(), 1, want, in_.get());
    if (got != want) return false;
    if (!expected_digest.empty())
      digest_.Update(std::string_view(reinterpret_cast<const char*>(block.data()), got));
    Base64::EncodeLines(block.data(), got, pending_);
    left_ -= static_cast<long long>(got);
    return left_ > 0 || EndOfPart();
  }
  if (stage_ == 2) pending_ = closing_;
  stage_ = 3;
  return true;
}

bool EmlStream::EndOfPart() {
  stage_ = 2;
  // A digest mismatch fails at once, without calling check_at_end.
  const bool same = expected_digest.empty() || digest_.Text() == expected_digest;
  if (same && (!check_at_end || check_at_end(fileno(in_.get())))) return true;
  check_failed_ = true;
  return false;
}

long long EmlStream::Read(char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    if (at_ == pending_.size()) {
      if (stage_ == 3) break;
      // A failed refill gives -1 even if this call has already copied bytes into the buffer.
      if (!in_ || !Refill()) return -1;
      continue;
    }
    const size_t take = std::min(size - filled, pending_.size() - at_);
    memcpy(buffer + filled, pending_.data() + at_, take);
    filled += take;
    at_ += take;
  }
  return static_cast<long long>(filled);
}
