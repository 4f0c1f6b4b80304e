#pragma once

#include <map>
#include <string>
#include <utility>

#include "catalog/Records.h"
#include "engine/Backoff.h"
#include "mail/ImapClient.h"

class CatalogStore;
struct EngineContext;

// The upload worker of an engine: appends every queued part to the mailbox over one session of
// its own, reused across parts and files, and drops the rows of deleted files that never
// reached it. Deleted files leave the mailbox through the next folder table and the scrub
// (DownloadWorker), so that a rename made meanwhile on another installation can still keep them.
// A part that fails waits longer each time (Backoff); one the server refuses for its size or
// the account's quota fails its file instead of being sent again.
//
// Upload worker thread only (tests drive its step directly).
class UploadWorker {
 public:
  explicit UploadWorker(EngineContext& context);

  void Step();
  bool UploadPart(FileInfo& part, const std::string& remote_path);
  // The mail domain whose server needs the whole-message header path.
  void SetProviderDomain(const std::string& domain) { client_.provider_domain = domain; }
  const ImapClient& client() const { return client_; }

 private:
  bool ServeQueue(CatalogStore& store);
  bool UploadQueued(CatalogStore& store, FileInfo& part);
  // The server will never take this part: its file leaves the disk and the user is told why.
  void FailFile(CatalogStore& store, const FileInfo& part, const std::string& disk_path);
  bool Refused() const;

  EngineContext& context_;
  ImapClient client_;
  std::map<std::pair<int, int>, Backoff> part_backoff_;
};
