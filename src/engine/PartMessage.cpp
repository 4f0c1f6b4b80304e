/*
 * Turns a queued part into what sending needs and then into a message stream. Prepare fills an
 * OutgoingPart from the catalog, and Make builds the stream from that or from loose fields,
 * attaching the checks made when its bytes have been read.
 */
#include "engine/PartMessage.h"

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/EngineContext.h"
#include "engine/StagedSource.h"
#include "message/EmlStream.h"

bool PartMessage::Prepare(CatalogStore& store, FileInfo& part, OutgoingPart& out) const {
  Address(part);
  if (part.local_path.empty()) part.local_path = context_.StagingPathOf(part.path);
  out.part = part;
  out.remote = DiskToLocal(part.path);
  return store.GetSourceIdentity(part.file_id, out.source, out.reference) &&
         store.GetPartDigest(part.file_id, part.part, out.digest);
}

void PartMessage::Address(FileInfo& part) const {
  part.from = part.to = context_.account.user;
  part.kind = 1;
}

std::unique_ptr<EmlStream> PartMessage::Make(const FileInfo& part, const SourceIdentity* source,
                                             const std::string& digest) const {
  // The message names the digest the bytes are checked against as they are sent.
  FileInfo named = part;
  // The digest goes in twice: here as a field of the message, below as the value the bytes read
  // must match.
  named.part_md5 = digest;
  auto message = std::make_unique<EmlStream>(named, 0, context_.cipher.get());
  message->expected_digest = digest;
  // The identity is copied into the check, so the stream does not depend on the caller's
  // SourceIdentity staying alive.
  if (source != nullptr)
    message->check_at_end = [identity = *source](int fd) {
      SourceIdentity now;
      return StagedSource::Identify(fd, now) && now == identity;
    };
  return message;
}

std::unique_ptr<EmlStream> PartMessage::Make(const OutgoingPart& out) const {
  return Make(out.part, out.reference ? &out.source : nullptr, out.digest);
}
