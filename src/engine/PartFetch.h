#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "catalog/Records.h"

class DiskCipher;
class ImapClient;

// Fetches one stored part's message and decodes its attachment into a file at the part's offset
// as it arrives, never holding it whole; a message that holds more than the part declares is
// abandoned at once. The message must be this part: the file id (`file_id`, the id the message
// carries), the part number and the file's digest must match its metadata. On an encrypted
// disk (`cipher`) the part is held until its seal is opened: bytes whose seal does not open
// (kRefused) never reach the file.
class PartFetch {
 public:
  enum class Outcome { kWritten, kRetry, kTooLarge, kWriteFailed, kRefused };

  static Outcome Run(ImapClient& client, const FileInfo& part, int file_id, int fd,
                     const std::atomic<bool>& running, std::string& reason,
                     const DiskCipher* cipher = nullptr);
  // The same into `fd` from offset 0: a file of this part alone (a cache of parts). `named`
  // gets the digest the message names for the part's bytes (empty when it names none).
  static Outcome RunAlone(ImapClient& client, const FileInfo& part, int fd,
                          const std::atomic<bool>& running, std::string& reason,
                          const DiskCipher* cipher, std::string& named);
  // The same for a message already fetched whole (a small part fetched with others).
  static Outcome Take(std::string_view message, const FileInfo& part, int file_id, int fd,
                      std::string& reason, const DiskCipher* cipher = nullptr);
  // The reason a download fails with when a part's message left the mailbox.
  static std::string Gone(int part, int total_part);
  // Writes all of `bytes` at `offset` of `fd`; a write that makes no progress is a full disk.
  static bool WriteAt(int fd, std::string_view bytes, long long offset);
};
