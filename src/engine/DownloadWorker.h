#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "catalog/Records.h"
#include "engine/Backoff.h"
#include "engine/ConnectionPool.h"
#include "engine/MailboxScan.h"
#include "engine/PartFetch.h"
#include "mail/ImapClient.h"

struct EngineContext;

// The download worker of an engine: each step reconciles the catalog with the mailbox over the
// worker's own session (MailboxScan, which also runs the folder-table pass and the scrub) and
// then fetches the queued parts, several at once over the sessions of the engine's pool
// (ConnectionPool), each decoded straight into its place in a working file beside the target;
// parts may finish in any order, and the working file replaces the target only once its digest
// is the file's.
//
// Step runs on the download worker thread (tests drive it directly); the parts of a step run on
// the pool's threads.
class CatalogStore;
class ConnectionPool;

class DownloadWorker {
 public:
  DownloadWorker(EngineContext& context, ConnectionPool& pool);

  void Step();
  // The pause after a step, in IDLE on the worker's session when the server offers it and
  // nothing is left to do, so that other installations' changes arrive within moments without
  // polling. Ends on a change, a local change, a stop or when `woken` says so; false when IDLE
  // could not be used (the caller pauses instead).
  bool WaitInIdle(const std::function<bool()>& woken);
  MailboxScan& scan() { return scan_; }
  const ImapClient& client() const { return client_; }
  // Ends a WaitInIdle soon, from any thread.
  void WakeIdle() { client_.WakeIdle(); }
  // The mail domain whose server needs the whole-message header path.
  void SetProviderDomain(const std::string& domain) { client_.provider_domain = domain; }

  // Failures of one part after which its download fails for good.
  static constexpr int kMaxPartFailures = 10;
  // Where the download of `target` is written until it is whole: beside it, under a name of
  // fixed length (a target of the longest name still has room for it).
  static std::string WorkingPath(const std::string& target);

 private:
  // What became of one part: written, worth another try later, or the whole download fails.
  enum class Outcome { kWritten, kRetry, kFails };

  // Writes the part's bytes at its offset of the working file `fd`.
  using Fetch = std::function<PartFetch::Outcome(int fd, std::string& reason)>;

  // Into the working file beside the target, made when needed.
  Outcome DownloadPart(const FileInfo& part, const Fetch& fetch, std::string& reason);
  // What a fetch's result means for the part (a message larger than it declares is never
  // fetched again).
  Outcome Judge(const FileInfo& part, PartFetch::Outcome fetched, std::string& reason);
  void ServeQueue();
  // The part is not waiting out a failure, its download did not fail, and the catalog knows
  // its message (`task.uid` set).
  bool Ready(FileInfo& task, CatalogStore& store);
  // Serves one queued part on a pool thread.
  void ServeTask(FileInfo task, ImapClient& client);
  // Fetches a part whose budget is taken, on a session that is open.
  void FetchAlone(CatalogStore& store, const FileInfo& task, ImapClient& client);
  // Serves several small parts on a pool thread.
  void ServeBatch(std::vector<FileInfo> tasks, ImapClient& client);
  // Writes one part with `fetch` and settles what follows.
  void Write(CatalogStore& store, const FileInfo& task, const Fetch& fetch);
  // What follows a part's attempt.
  void Settle(CatalogStore& store, const FileInfo& task, Outcome outcome,
              const std::string& reason);
  // What the catalog says of a download whose last part is written.
  struct Finishing {
    bool last = false;     // no part of the download is left in the queue
    bool read = false;     // the rest was read
    int missing = 0;       // a part whose message left the mailbox, 0 when none
    bool replace = false;  // the user asked to replace a file at the target
    int64_t stored_time = 0;
  };
  enum class PartEnd { kCancelled, kNotRecorded, kMore, kLast };
  // A written part leaves the queue. Lock held.
  PartEnd FinishPart(CatalogStore& store, const FileInfo& task, Finishing& finishing);
  // The last part is written: the working file becomes the target when its bytes on disk have
  // the file's digest. Lock held.
  void FinishDownload(CatalogStore& store, const FileInfo& part, const Finishing& finishing);
  // "/folder/name" of a queued download, as the user names it.
  static std::string RemotePath(const FileInfo& part);
  // The download fails with `reason`: its queued parts go, its working file goes, the user is
  // told. Lock held.
  void FailDownload(CatalogStore& store, const FileInfo& part, const std::string& reason);
  // The download leaves the queue; a failure is logged.
  void DropDownload(CatalogStore& store, const FileInfo& part);
  // Puts the finished working file at `target`; unless `replace`, only where no file is (errno
  // EEXIST when one is).
  static bool Install(const std::string& working, const std::string& target, bool replace);
  // Bytes of the part's file already written, for the progress shown.
  int64_t WrittenBytes(const FileInfo& part);

  // The largest message taken in a FETCH of several: a small part, base64 encoded, and its
  // headers, with room to spare.
  static constexpr size_t kBatchMessageBytes = 2 * ConnectionPool::kBatchPartBytes + 16384;
  // How long one IDLE lasts before it is renewed: servers end it well before the 30 minutes
  // the standard allows (GMX after about 12, Yandex after 6 to 45).
  static constexpr long long kIdleMs = 10 * 60 * 1000;

  // One part of one download (file id, part, target).
  using PartKey = std::tuple<int, int, std::string>;
  struct PartTries {
    Backoff backoff;
    int failures = 0;
  };

  // One download: file id and target.
  using DownloadKey = std::pair<int, std::string>;

  EngineContext& context_;
  ConnectionPool& pool_;
  ImapClient client_;
  MailboxScan scan_;
  // Guards what the parts of a step share (parts finish in parallel); never held over the
  // catalog, a file or the network.
  std::mutex lock_;
  std::map<PartKey, PartTries> tries_;
  // Messages that broke their declared size: never fetched again by this engine.
  std::set<std::string> refused_messages_;
  std::set<DownloadKey> failed_;         // downloads that failed in this step
  std::map<DownloadKey, int64_t> left_;  // bytes of each download's parts still queued
  bool work_left_ = false;
};
