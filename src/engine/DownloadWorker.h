#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "catalog/Records.h"
#include "engine/Backoff.h"
#include "engine/MailboxScan.h"
#include "mail/ImapClient.h"

struct EngineContext;

// The download worker of an engine: each step reconciles the catalog with the mailbox
// (MailboxScan, which also runs the folder-table pass and the scrub) and then fetches the queued
// downloads part by part into a working file beside the target, which replaces the target only
// once its digest is the file's.
//
// Download worker thread only (tests drive its step directly).
class CatalogStore;

class DownloadWorker {
 public:
  explicit DownloadWorker(EngineContext& context);

  void Step();
  // The pause after a step, in IDLE on the worker's session when the server offers it and
  // nothing is left to do, so that other installations' changes arrive within moments without
  // polling. Ends on a change, a local change, a stop or when `woken` says so; false when IDLE
  // could not be used (the caller pauses instead).
  bool WaitInIdle(const std::function<bool()>& woken);
  MailboxScan& scan() { return scan_; }
  const ImapClient& client() const { return client_; }
  // The mail domain whose server needs the whole-message header path.
  void SetProviderDomain(const std::string& domain) { client_.provider_domain = domain; }

  // Failures of one part after which its download fails for good.
  static constexpr int kMaxPartFailures = 10;

 private:
  // What became of one part: written, worth another try later, or the whole download fails.
  enum class Outcome { kWritten, kRetry, kFails };

  Outcome DownloadPart(const FileInfo& part, std::string& reason);
  Outcome FetchPart(const FileInfo& part, std::string& bytes, std::string& reason);
  Outcome WritePart(const FileInfo& part, const std::string& bytes, std::string& reason);
  void ServeQueue();
  // Serves one queued part; false when its download failed for good.
  bool ServeTask(CatalogStore& store, FileInfo& task);
  // The last part is written: the working file becomes the target when its bytes on disk have
  // the file's digest.
  void FinishDownload(CatalogStore& store, const FileInfo& part);
  // "/folder/name" of a queued download, as the user names it.
  static std::string RemotePath(CatalogStore& store, const FileInfo& part);
  // The download fails with `reason`: its queued parts go, its working file goes, the user is told.
  void FailDownload(CatalogStore& store, const FileInfo& part, const std::string& reason);

  // How long one IDLE lasts before it is renewed (servers end it after 30 minutes).
  static constexpr long long kIdleMs = 25 * 60 * 1000;

  // One part of one download (file id, part, target).
  using PartKey = std::tuple<int, int, std::string>;
  struct PartTries {
    Backoff backoff;
    int failures = 0;
  };

  EngineContext& context_;
  ImapClient client_;
  MailboxScan scan_;
  std::map<PartKey, PartTries> tries_;
  // Messages that broke their declared size: never fetched again by this engine.
  std::set<std::string> refused_messages_;
  bool work_left_ = false;
};
