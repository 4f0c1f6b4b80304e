/*
 * Settles whether a part whose APPEND got no answer is already in the mailbox. Note files the try
 * under file id and part number; a later Find for the same pair turns it into a Message-ID search
 * and passes the hits to FindOwnPart, which compares headers first and has HoldsPart download and
 * hash only those that match. A hit is recorded through UploadRecord as if the APPEND had been
 * answered. The map is shared under lock_, which is released before the mailbox is searched.
 */
#include "engine/LostAnswerSearch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "app/FileDescriptor.h"
#include "app/Logger.h"
#include "catalog/CatalogStore.h"
#include "engine/EngineContext.h"
#include "engine/MailboxScan.h"
#include "engine/PartFetch.h"
#include "engine/PartMessage.h"
#include "engine/PartSender.h"
#include "engine/RemoteInput.h"
#include "engine/UploadRecord.h"
#include "mail/ImapClient.h"
#include "message/EmlStream.h"
#include "message/EmlWriter.h"
#include "message/Md5Digest.h"

namespace {

// Name and path are not compared, so a difference there alone does not rule a message out.
bool SamePart(const FileInfo& a, const FileInfo& b) {
  return a.file_id == b.file_id && a.part == b.part && a.total_part == b.total_part &&
         a.size == b.size && a.total_size == b.total_size && a.md5 == b.md5;
}

}  // namespace

void LostAnswerSearch::Note(const FileInfo& part, const ImapClient& client,
                            unsigned long long first) {
  std::lock_guard<std::mutex> guard(lock_);
  // The UIDVALIDITY is kept beside the bound because UIDs compare only within one numbering. A
  // second note for the same part replaces the first.
  unanswered_[{part.file_id, part.part}] = Unanswered{first, client.uidvalidity()};
}

UploadOutcome LostAnswerSearch::Find(CatalogStore& store, FileInfo& part, ImapClient& client,
                                     const std::string& remote) {
  Unanswered earlier;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = unanswered_.find({part.file_id, part.part});
    if (found == unanswered_.end()) return UploadOutcome::kNoSession;
    earlier = found->second;
  }
  const std::string header = messages_.Make(part, nullptr, "")->header();
  const std::string id = EmlWriter(part).MessageId();
  // A mailbox made anew since has other UIDs: the whole of it is searched.
  const unsigned long long first = client.uidvalidity() == earlier.validity ? earlier.first : 1;
  std::vector<std::string> uids;
  if (!client.SearchHeader("Message-ID", id, first, uids)) {
    if (!PartSender::Refused(client)) client.Close();
    return UploadOutcome::kRetry;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    unanswered_.erase({part.file_id, part.part});
  }
  std::string uid, digest;
  if (!store.GetPartDigest(part.file_id, part.part, digest)) return UploadOutcome::kRetry;
  if (!FindOwnPart(client, part, header, digest, uids, uid)) {
    if (!PartSender::Refused(client)) client.Close();
    return UploadOutcome::kRetry;
  }
  if (uid.empty()) return UploadOutcome::kNoSession;
  VLOG(LOG_INFO, "part %d of %s was stored by a try whose answer was lost (UID %s)", part.part,
       part.path.c_str(), uid.c_str());
  record_.PartStored(store, part, remote);
  // The UID was found under the session's UIDVALIDITY; under another one the index would file it
  // as a different message.
  if (client.uidvalidity() == context_.mailbox_validity) record_.IndexStored(store, uid, header);
  return UploadOutcome::kDone;
}

bool LostAnswerSearch::FindOwnPart(ImapClient& client, const FileInfo& part,
                                   const std::string& header, const std::string& digest,
                                   const std::vector<std::string>& uids, std::string& uid) {
  IndexedMessage mine;
  // The part's own header goes through the same reader as the candidates', so both sides are
  // compared in the same form. If it cannot be read, nothing can match and `uid` stays empty.
  if (!MailboxScan::ReadHeader("", header, mine, context_.cipher.get())) return true;
  for (const std::string& candidate : uids) {
    std::string text;
    if (!client.GetHeader(candidate, text)) {
      // A lost session must not pass for "not found", which would have the part sent again.
      if (!client.IsConnected()) return false;
      continue;  // gone meanwhile, or a header no part of ours has
    }
    IndexedMessage found;
    if (MailboxScan::ReadHeader(candidate, text, found, context_.cipher.get()) &&
        found.kind == mine.kind && SamePart(found.meta, mine.meta)) {
      const int holds = HoldsPart(client, part, candidate, digest);
      if (holds < 0) return false;
      if (holds > 0) {
        uid = candidate;
        return true;
      }
      VLOG(LOG_WARNING, "message %s carries the part's header but other bytes", candidate.c_str());
      continue;
    }
    VLOG(LOG_WARNING, "message %s carries a part's id but not its metadata", candidate.c_str());
  }
  return true;
}

int LostAnswerSearch::HoldsPart(ImapClient& client, const FileInfo& part, const std::string& uid,
                                const std::string& digest) {
  if (digest.empty()) return 1;  // recorded before parts had digests: the metadata has to do
  // O_TMPFILE gives a file without a name, so nothing is left on the disk once the descriptor
  // closes, on any return.
  FileDescriptor fd(open(context_.home.TempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.get() < 0) return -1;
  FileInfo stored = part;
  stored.uid = uid;
  std::string reason;
  const PartFetch::Outcome fetched = PartFetch::Run(
      client, stored, part.file_id, fd.get(), context_.running, reason, context_.cipher.get());
  // Only a lost session fails the search here; with it still up, an unfinished fetch just rules
  // this candidate out.
  if (fetched == PartFetch::Outcome::kRetry && !client.IsConnected()) return -1;
  if (fetched != PartFetch::Outcome::kWritten) return 0;
  Md5Digest md5;
  std::vector<char> block(EmlWriter::kReadBlock);
  long long at = RemoteInput::PartOffset(part);
  // Hashes exactly `size` bytes from the part's offset: with 4-byte blocks, a part of 10 is read
  // as 4, 4 and 2. A file that ends early gives -1, not a mismatch.
  for (long long left = part.size; left > 0;) {
    const ssize_t n = pread(fd.get(), block.data(),
                            static_cast<size_t>(std::min<long long>(left, block.size())), at);
    if (n <= 0) return -1;
    md5.Update(std::string_view(block.data(), static_cast<size_t>(n)));
    at += n;
    left -= n;
  }
  return md5.Text() == digest ? 1 : 0;
}
