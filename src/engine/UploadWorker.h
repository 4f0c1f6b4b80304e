#pragma once

#include <string>

#include "catalog/Records.h"
#include "mail/ImapClient.h"

class CatalogStore;
struct EngineContext;

// The upload worker of an engine: appends every queued part to the mailbox over a session of
// its own and drops the rows of deleted files that never reached it. Deleted files leave the
// mailbox through the next folder table and the scrub (DownloadWorker), so that a rename made
// meanwhile on another installation can still keep them.
//
// Upload worker thread only (tests drive its step directly).
class UploadWorker {
 public:
  explicit UploadWorker(EngineContext& context);

  void Step();
  bool UploadPart(FileInfo& part);
  bool AppendMessage(const std::string& path);
  // The mail domain whose server needs the whole-message header path.
  void SetProviderDomain(const std::string& domain) { client_.provider_domain = domain; }

 private:
  bool ServeQueue(CatalogStore& store);
  bool UploadQueued(CatalogStore& store, FileInfo& part);

  EngineContext& context_;
  ImapClient client_;
};
