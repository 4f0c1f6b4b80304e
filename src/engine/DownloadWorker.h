#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "catalog/Records.h"
#include "engine/Backoff.h"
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
  // The pause after a step, in IDLE on the worker's session when the server offers it and
  // nothing is left to do, so that other installations' changes arrive within moments without
  // polling. Ends on a change, a local change, a stop or when `woken` says so; false when IDLE
  // could not be used (the caller pauses instead).
  bool WaitInIdle(const std::function<bool()>& woken);
  bool DownloadPart(const FileInfo& part);
  MailboxScan& scan() { return scan_; }
  const ImapClient& client() const { return client_; }
  // The mail domain whose server needs the whole-message header path.
  void SetProviderDomain(const std::string& domain) { client_.provider_domain = domain; }

 private:
  bool FinishDownload(const FileInfo& part);
  void ServeQueue();

  // How long one IDLE lasts before it is renewed (servers end it after 30 minutes).
  static constexpr long long kIdleMs = 25 * 60 * 1000;

  EngineContext& context_;
  ImapClient client_;
  MailboxScan scan_;
  std::map<std::pair<int, int>, Backoff> part_backoff_;
  bool work_left_ = false;
  // Digests of files whose parts arrive in order, so the finished file is not read again.
  struct RunningDigest {
    int next_part = 1;
    Md5Digest digest;
  };
  std::map<int, RunningDigest> digests_;
};
