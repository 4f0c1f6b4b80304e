#include "engine/PartFetch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/RemoteInput.h"
#include "mail/ImapClient.h"
#include "message/EmlReader.h"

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

PartFetch::Outcome PartFetch::Run(ImapClient& client, const FileInfo& part, int file_id, int fd,
                                  const std::atomic<bool>& running, std::string& reason) {
  EmlReader reader;
  reader.attachment_limit = static_cast<size_t>(part.size);
  reader.header_limit = ImapClient::kMaxMemoryLiteral;
  const long long offset = RemoteInput::PartOffset(part);
  long long written = 0;
  int write_error = 0;
  reader.first_attachment_sink = [&](std::string_view bytes) {
    if (!WriteAt(fd, bytes, offset + written)) {
      write_error = errno;
      return false;
    }
    written += static_cast<long long>(bytes.size());
    return true;
  };
  auto feed = [&reader](std::string_view line) {
    reader.FeedLine(line);
    return !reader.over_limit() && !reader.sink_failed();
  };
  bool fetched = client.FetchMessageLines(part.mail_id, feed, running);
  if (reader.over_limit() || reader.sink_failed()) {
    client.Close();  // the rest of the message is still coming
    if (reader.sink_failed()) {
      reason = strerror(write_error);
      return Outcome::kWriteFailed;
    }
    reason = "the part's message is larger than it declares";
    return Outcome::kTooLarge;
  }
  if (!fetched) {
    client.Close();  // a fetch that stopped midway leaves the session unusable
    reason = std::string("the message could not be fetched: ") + NetErrorEnglish(client.error());
    return Outcome::kRetry;
  }
  if (!client.last_fetch_found()) {
    reason = Gone(part.part, part.total_part);
    return Outcome::kRetry;  // the scan may yet learn where it went
  }
  reader.End();
  // The message must be this part of this file: a UID that names another message (the
  // mailbox renumbered under a stale catalog) never counts as the part.
  FileInfo meta;
  if (!reader.GetMeta(meta) || meta.file_id != file_id || meta.part != part.part ||
      meta.md5 != part.md5) {
    reason = "message " + part.mail_id + " is not this part";
    return Outcome::kRetry;
  }
  if (reader.Attachments().empty() ||
      reader.first_attachment_size() != static_cast<size_t>(part.size)) {
    reason = "the part's message does not hold the part's bytes";
    return Outcome::kRetry;
  }
  return Outcome::kWritten;
}
