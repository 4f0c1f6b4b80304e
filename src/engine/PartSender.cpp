/*
 * Sends queued parts to the mailbox, one by one through Send or several in one append through
 * SendTogether. Both stream messages made by PartMessage, report to the shared TransferProgress
 * and close the session after a failure that is not a plain refusal. Send leaves recording the
 * result to its caller, while SendTogether records stored parts itself and hands back the rest in
 * `alone`.
 */
#include "engine/PartSender.h"

#include <algorithm>
#include <memory>

#include "app/Logger.h"
#include "catalog/CatalogStore.h"
#include "engine/EngineContext.h"
#include "engine/LostAnswerSearch.h"
#include "engine/StagedSource.h"
#include "engine/UploadRecord.h"
#include "mail/ImapClient.h"
#include "message/EmlStream.h"
#include "service/TransferProgress.h"

bool PartSender::Refused(const ImapClient& client) {
  return client.RefusedForSize() || client.RefusedForQuota() || client.last_code() == "LIMIT";
}

// When the source cannot be opened, `changed` and `header` stay as the caller left them.
bool PartSender::Send(ImapClient& client, FileInfo& part, const std::string& remote,
                      const SourceIdentity* source, const std::string& digest, bool& changed,
                      std::string& header) {
  std::unique_ptr<EmlStream> stream = messages_.Make(part, source, digest);
  EmlStream& message = *stream;
  if (!message.Open()) {
    VLOG(LOG_ERROR, "cannot read %s for part %d", part.local_path.c_str(), part.part);
    return false;
  }
  TransferProgress& progress = *context_.progress;
  progress.BeginUpload(part.name, static_cast<uint32_t>(message.length()),
                       static_cast<uint32_t>(part.size), remote, part.part, part.total_part);
  progress.SetFile(true, context_.account.user, part.file_id, part.total_size,
                   record_.StoredBytes(part));
  VLOG(LOG_DEBUG, "begin upload file %s part %d", part.name.c_str(), part.part);
  // Handed out before the append, so the caller has it even when the append fails.
  header = message.header();
  // The lowest UID the message can get, for a search should the answer be lost.
  const unsigned long long first = std::max<unsigned long long>(client.uidnext(), 1);
  bool ok = client.AppendFrom(
      context_.mailbox(), message.length(),
      [&](char* buffer, size_t size) { return message.Read(buffer, size); }, context_.running);
  // Noted before the session is closed below, while the client still tells an unanswered append
  // from a refused one.
  if (!ok && client.append_unanswered()) lost_.Note(part, client, first);
  // A refusal leaves the session usable; anything else may have left it mid-literal.
  if (!ok && !Refused(client)) client.Close();
  if (ok) context_.MarkMailboxChanged();
  // Tells the caller that the source failed its check, which a plain false would not separate from
  // a network failure.
  changed = message.check_failed();
  if (changed)
    VLOG(LOG_ERROR, "%s changed while part %d was read", part.local_path.c_str(), part.part);
  VLOG(LOG_DEBUG, "end upload file %s part %d", part.name.c_str(), part.part);
  progress.EndUpload();
  return ok;
}

// Returns how many parts were stored: all the ready ones or 0. Parts that are not ready are added
// to `alone` even when the others succeed.
int PartSender::SendTogether(std::vector<FileInfo>& parts, ImapClient& client,
                             std::vector<FileInfo>& alone) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  std::vector<OutgoingPart> ready;
  for (FileInfo& part : parts) {
    OutgoingPart out;
    int state = kPartQueued;
    // The state is read again because a part may have been cancelled or sent since it was listed.
    // A file read in place is compared before the append too, so one changed file does not spoil
    // the whole batch.
    if (store.GetPartState(part.file_id, part.part, state) && state == kPartQueued &&
        messages_.Prepare(store, part, out) &&
        (!out.reference || StagedSource::Unchanged(part.local_path, out.source))) {
      ready.push_back(std::move(out));
    } else {
      alone.push_back(part);
    }
  }
  if (ready.empty()) return 0;
  std::vector<std::unique_ptr<EmlStream>> messages;
  std::vector<ImapClient::Outgoing> outgoing;
  for (const OutgoingPart& out : ready) {
    messages.push_back(messages_.Make(out));
    // The closure keeps this raw pointer; it stays valid as `messages` grows, since only the
    // owning pointers move, not the streams.
    EmlStream* message = messages.back().get();
    if (!message->Open()) return Unsent(ready, alone);
    outgoing.push_back(ImapClient::Outgoing{
        message->length(),
        [message](char* buffer, size_t size) { return message->Read(buffer, size); }});
  }
  long long part_bytes = 0;
  for (const OutgoingPart& out : ready) part_bytes += out.part.size;
  // The budget is taken once for the whole batch, by the parts' own bytes and not the longer
  // encoded messages, and only after every source has opened.
  if (!context_.TakeBudget(true, part_bytes)) return Unsent(ready, alone);
  TransferProgress& progress = *context_.progress;
  long long bytes = 0;
  for (const ImapClient::Outgoing& message : outgoing) bytes += message.length;
  const FileInfo& first = ready.front().part;
  progress.BeginUpload(first.name, static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes),
                       ready.front().remote, first.part, first.total_part);
  const bool ok = client.AppendMany(context_.mailbox(), outgoing, context_.running);
  progress.EndUpload();
  if (!ok) {
    if (!Refused(client)) client.Close();
    return Unsent(ready, alone);
  }
  context_.MarkMailboxChanged();
  // Parts are recorded as stored only once the whole append has succeeded.
  for (const OutgoingPart& out : ready) record_.PartStored(store, out.part, out.remote);
  return static_cast<int>(ready.size());
}

// Gives back the prepared copies, already addressed and with their local path set; the 0 lets
// callers return it directly as their count.
int PartSender::Unsent(const std::vector<OutgoingPart>& ready, std::vector<FileInfo>& alone) {
  for (const OutgoingPart& out : ready) alone.push_back(out.part);
  return 0;
}
