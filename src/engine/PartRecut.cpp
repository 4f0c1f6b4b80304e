/*
 * Replaces a file whose part the server found too large by the same file in smaller parts.
 * CutSmaller picks the size, reads the source again for the new parts' digests and confirms the
 * content is still what was queued; RecordCut then swaps the catalog entries in one batch.
 */
#include "engine/PartRecut.h"

#include "app/Base64.h"
#include "app/Logger.h"
#include "catalog/CatalogBatch.h"
#include "catalog/CatalogStore.h"
#include "engine/EngineContext.h"
#include "engine/StagedSource.h"
#include "engine/UploadRecord.h"
#include "mail/ImapClient.h"
#include "message/EmlWriter.h"

UploadOutcome PartRecut::CutSmaller(CatalogStore& store, FileInfo& part, const OutgoingPart& out,
                                    const ImapClient& client) {
  const long long announced = static_cast<long long>(client.append_limit());
  const int64_t fits = announced > 0 ? EmlWriter::PartBytesWithin(announced) : 0;
  // An announced limit helps only if it is below the refused size. Otherwise the part is halved:
  // 8,000,000 bytes become 4,000,000, then are rounded down to whole base64 lines.
  int64_t size = fits > 0 && fits < part.size ? fits : part.size / 2;
  size -= size % Base64::kLineBytes;
  if (size < kMinPartBytes) {
    record_.FailFile(store, part, part.path, client.last_answer());
    return UploadOutcome::kDone;
  }
  // With nothing announced the limit is worked out from the new size, base64 making four
  // characters of three bytes: 3,000,000 bytes count as 4,000,000 plus the overhead.
  context_.NoteAppendLimit(announced > 0 ? announced : size * 4 / 3 + EmlWriter::kMessageOverhead,
                           announced <= 0);
  FileInfo file = part;
  std::vector<std::string> part_md5s;
  if (!EmlWriter::GetFileDigest(part.local_path, size, file.total_size, file.time, file.md5,
                                part_md5s) ||
      context_.StoredDigest(file.md5) != part.md5 ||
      (out.reference && !StagedSource::Unchanged(part.local_path, out.source))) {
    record_.FailFile(store, part, part.path, StagedSource::kChanged);
    return UploadOutcome::kDone;
  }
  // The digest just computed is in plain form; the catalog's stored form goes back in its place.
  file.md5 = part.md5;
  file.size = size;
  file.time = part.time;
  if (!RecordCut(store, part, file, out, part_md5s)) return UploadOutcome::kRetry;
  VLOG(LOG_INFO, "%s: the server took no part of %lld bytes; cut again into parts of %lld",
       part.path.c_str(), static_cast<long long>(part.size), static_cast<long long>(size));
  context_.MarkMailboxChanged();
  context_.RefreshTree();
  return UploadOutcome::kDone;
}

bool PartRecut::RecordCut(CatalogStore& store, const FileInfo& part, FileInfo& file,
                          const OutgoingPart& out, const std::vector<std::string>& part_md5s) {
  CatalogBatch together(store);
  int state = kPartQueued;
  if (!store.GetPartState(part.file_id, part.part, state)) return false;
  // A file no longer queued was cut or cancelled meanwhile, so only this part's own record is
  // finished. Returning before Commit leaves the batch uncommitted, and the caller retries.
  if (state == kPartQueued) {
    record_.Forget(part);
    if (!store.AddCancelledUpload(part.file_id, ContentKey(part.md5, part.total_size)) ||
        !store.SetFileStateById(part.file_id, kPartDeleted) ||
        !store.AddFile(file, true, out.reference ? &out.source : nullptr, &part_md5s) ||
        !store.AddUpFolderCount())
      return false;
  }
  return record_.Finish(store, part, false) && together.Commit();
}
