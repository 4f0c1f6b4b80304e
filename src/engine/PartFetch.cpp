#include "engine/PartFetch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/DiskCipher.h"
#include "engine/RemoteInput.h"
#include "mail/ImapClient.h"
#include "message/EmlReader.h"
#include "message/EmlWriter.h"

bool PartFetch::WriteAt(int fd, std::string_view bytes, long long offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done,
                       static_cast<off_t>(offset + static_cast<long long>(done)));
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string PartFetch::Gone(int part, int total_part) {
  return "part " + std::to_string(part) + " of " + std::to_string(total_part) +
         " is no longer in the mailbox";
}

namespace {

// Decodes a part's message line by line into the file at the part's offset.
class PartDecoder {
 public:
  PartDecoder(const FileInfo& part, int fd, const DiskCipher* cipher, long long offset)
      : fd_(fd), offset_(offset), cipher_(cipher) {
    stored_size_ = static_cast<size_t>(part.size) + (cipher != nullptr ? PartSeal::kOverhead : 0);
    // Held whole until its seal opens; no larger than an encrypted disk's parts ever are.
    if (cipher != nullptr)
      sealed_.reserve(std::min<size_t>(
          stored_size_, static_cast<size_t>(DiskCipher::kMaxPartBytes) + PartSeal::kOverhead));
    reader_.attachment_limit = stored_size_;
    reader_.header_limit = ImapClient::kMaxMemoryLiteral;
    reader_.first_attachment_sink = [this](std::string_view bytes) {
      if (cipher_ != nullptr) {
        sealed_.append(bytes);
        return true;
      }
      if (!PartFetch::WriteAt(fd_, bytes, offset_ + written_)) {
        write_error_ = errno;
        return false;
      }
      written_ += static_cast<long long>(bytes.size());
      return true;
    };
  }

  bool Feed(std::string_view line) {
    reader_.FeedLine(line);
    return !reader_.over_limit() && !reader_.sink_failed();
  }
  // Why the decoding stopped early, if it did.
  bool Broken(PartFetch::Outcome& outcome, std::string& reason) const {
    if (reader_.sink_failed()) {
      reason = strerror(write_error_);
      outcome = PartFetch::Outcome::kWriteFailed;
      return true;
    }
    if (!reader_.over_limit()) return false;
    reason = "the part's message is larger than it declares";
    outcome = PartFetch::Outcome::kTooLarge;
    return true;
  }
  // The whole message is in: it must be this part of this file. A UID that names another
  // message (the mailbox renumbered under a stale catalog) never counts as the part.
  PartFetch::Outcome End(const FileInfo& part, int file_id, std::string& reason) {
    reader_.End();
    FileInfo meta;
    if (!reader_.GetMeta(meta) || meta.file_id != file_id || meta.part != part.part ||
        meta.md5 != part.md5) {
      reason = "message " + part.uid + " is not this part";
      return PartFetch::Outcome::kRetry;
    }
    if (reader_.Attachments().empty() || reader_.first_attachment_size() != stored_size_) {
      reason = "the part's message does not hold the part's bytes";
      return PartFetch::Outcome::kRetry;
    }
    named_digest = meta.part_md5;
    return cipher_ != nullptr ? OpenSealed(part, file_id, reason) : PartFetch::Outcome::kWritten;
  }

  std::string named_digest;  // the part's digest as its message names it

 private:
  PartFetch::Outcome OpenSealed(const FileInfo& part, int file_id, std::string& reason) {
    if (!cipher_->OpenPartInPlace(EmlWriter::BindingOf(part, file_id), sealed_)) {
      reason = "part " + std::to_string(part.part) + " of " + std::to_string(part.total_part) +
               " is " + DiskCipher::kRefused;
      return PartFetch::Outcome::kRefused;
    }
    if (!PartFetch::WriteAt(fd_, sealed_, offset_)) {
      reason = strerror(errno);
      return PartFetch::Outcome::kWriteFailed;
    }
    return PartFetch::Outcome::kWritten;
  }

  EmlReader reader_;
  int fd_;
  long long offset_;
  const DiskCipher* cipher_;
  size_t stored_size_ = 0;
  std::string sealed_;  // a sealed part's bytes, opened in place
  long long written_ = 0;
  int write_error_ = 0;
};

}  // namespace

namespace {

PartFetch::Outcome Fetch(ImapClient& client, const FileInfo& part, int file_id,
                         const std::atomic<bool>& running, std::string& reason,
                         PartDecoder& decoder) {
  bool fetched = client.FetchMessageLines(
      part.uid, [&decoder](std::string_view line) { return decoder.Feed(line); }, running);
  PartFetch::Outcome broken = PartFetch::Outcome::kRetry;
  if (decoder.Broken(broken, reason)) {
    client.Close();  // the rest of the message is still coming
    return broken;
  }
  if (!fetched) {
    client.Close();  // a fetch that stopped midway leaves the session unusable
    reason = std::string("the message could not be fetched: ") + NetErrorEnglish(client.error());
    return PartFetch::Outcome::kRetry;
  }
  if (!client.last_fetch_found()) {
    reason = PartFetch::Gone(part.part, part.total_part);
    return PartFetch::Outcome::kRetry;  // the scan may yet learn where it went
  }
  return decoder.End(part, file_id, reason);
}

}  // namespace

// Bytes of a message that turns out not to be this part are overwritten by the retry; the
// digest of the whole file is checked before it replaces the target.
PartFetch::Outcome PartFetch::Run(ImapClient& client, const FileInfo& part, int file_id, int fd,
                                  const std::atomic<bool>& running, std::string& reason,
                                  const DiskCipher* cipher) {
  PartDecoder decoder(part, fd, cipher, RemoteInput::PartOffset(part));
  return Fetch(client, part, file_id, running, reason, decoder);
}

PartFetch::Outcome PartFetch::RunAlone(ImapClient& client, const FileInfo& part, int fd,
                                       const std::atomic<bool>& running, std::string& reason,
                                       const DiskCipher* cipher, std::string& named) {
  PartDecoder decoder(part, fd, cipher, 0);
  const Outcome outcome = Fetch(client, part, part.file_id, running, reason, decoder);
  named = decoder.named_digest;
  return outcome;
}

PartFetch::Outcome PartFetch::Take(std::string_view message, const FileInfo& part, int file_id,
                                   int fd, std::string& reason, const DiskCipher* cipher) {
  PartDecoder decoder(part, fd, cipher, RemoteInput::PartOffset(part));
  bool whole = true;
  while (!message.empty() && whole) {
    size_t lf = message.find('\n');
    std::string_view line = message.substr(0, lf);
    message.remove_prefix(lf == std::string_view::npos ? message.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    whole = decoder.Feed(line);
  }
  Outcome broken = Outcome::kRetry;
  if (decoder.Broken(broken, reason)) return broken;
  return decoder.End(part, file_id, reason);
}
