#pragma once

#include <atomic>
#include <vector>

#include "catalog/Records.h"
#include "engine/LostAnswerSearch.h"
#include "engine/PartMessage.h"
#include "engine/PartRecut.h"
#include "engine/PartSender.h"
#include "engine/UploadOutcome.h"
#include "engine/UploadRecord.h"

class CatalogStore;
class ConnectionPool;
class ImapClient;
struct EngineContext;

// The upload worker of an engine: appends the queued parts to the mailbox, several at once over
// the sessions of the engine's pool (ConnectionPool), and drops the rows of deleted files that
// never reached it. Deleted files leave the mailbox through the next folder table and the scrub
// (DownloadWorker), so that a rename made meanwhile on another installation can still keep them.
// A part that fails waits longer each time (UploadRecord) while the others go on; one the server
// refuses for its size is cut again (PartRecut), for the account's quota fails its file instead
// of being sent again, as does a file read from where the user keeps it that changed since it
// was added. Its roles: PartMessage makes a part's message, PartSender sends it (small parts
// together), LostAnswerSearch confirms a part whose answer was lost, UploadRecord records.
//
// Step runs on the upload worker thread; the parts of a step run on the pool's threads.
class UploadWorker {
 public:
  UploadWorker(EngineContext& context, ConnectionPool& pool);

  void Step();
  // A part is being sent or its outcome recorded: the engine is not idle, whatever the queue
  // and the scan say in between.
  bool Active() const { return active_ > 0; }

 private:
  bool ServeQueue(CatalogStore& store);
  std::vector<std::vector<FileInfo>> Batches(const std::vector<FileInfo>& ready) const;
  // One batch on a pool thread: together where the server takes several, else (or when that
  // fails) part by part, each with its own outcome. False: stop the pass.
  bool UploadBatch(std::vector<FileInfo>& parts, ImapClient& client, std::atomic<int>& progressed,
                   std::atomic<bool>& no_session);
  UploadOutcome ServePart(FileInfo& part, ImapClient& client);
  // The server did not store the part: what that means for it.
  UploadOutcome NotStored(CatalogStore& store, FileInfo& part, const OutgoingPart& out,
                          ImapClient& client, bool changed);
  // A part of a file renumbered after its id was drawn twice: its bytes come from the message
  // that stores them under the old id, never from the user's file, which may be long gone.
  UploadOutcome StoreAgain(CatalogStore& store, FileInfo& part, ImapClient& client);

  EngineContext& context_;
  ConnectionPool& pool_;
  PartMessage messages_;
  UploadRecord record_;
  LostAnswerSearch lost_;
  PartSender sender_;
  PartRecut recut_;
  std::atomic<int> active_{0};
};
