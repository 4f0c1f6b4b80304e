#pragma once

#include <map>
#include <string>

#include "catalog/Records.h"
#include "engine/MailboxScan.h"
#include "mail/ImapClient.h"
#include "message/Md5Digest.h"

struct EngineContext;

// The download worker of an engine: each step reconciles the catalog with the mailbox
// (MailboxScan, which also runs the folder-table pass and the scrub) and then fetches the queued
// downloads part by part into a working file beside the target, which replaces the target only
// once its digest is the file's.
//
// Download worker thread only (tests drive its step directly).
class DownloadWorker {
 public:
  explicit DownloadWorker(EngineContext& context);

  void Step();
  bool DownloadPart(const FileInfo& part);
  MailboxScan& scan() { return scan_; }
  const ImapClient& client() const { return client_; }
  // The mail domain whose server needs the whole-message header path.
  void SetProviderDomain(const std::string& domain) { client_.provider_domain = domain; }

 private:
  bool FinishDownload(const FileInfo& part);

  EngineContext& context_;
  ImapClient client_;
  MailboxScan scan_;
  // Digests of files whose parts arrive in order, so the finished file is not read again.
  struct RunningDigest {
    int next_part = 1;
    Md5Digest digest;
  };
  std::map<int, RunningDigest> digests_;
};
