#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/Records.h"
#include "engine/Backoff.h"
#include "mail/ImapClient.h"

class CatalogStore;
class ConnectionPool;
class EmlStream;
struct EngineContext;

// The upload worker of an engine: appends the queued parts to the mailbox, several at once over
// the sessions of the engine's pool (ConnectionPool), and drops the rows of deleted files that
// never reached it. Deleted files leave the mailbox through the next folder table and the scrub
// (DownloadWorker), so that a rename made meanwhile on another installation can still keep them.
// A part that fails waits longer each time (Backoff) while the others go on; one the server
// refuses for its size or the account's quota fails its file instead of being sent again, as
// does a file read from where the user keeps it that changed since it was added.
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
  // `changed`: the part's bytes do not have `digest` (when given), or the file read from where
  // the user keeps it (`source` given) is no longer `source`. `header`: the message's header
  // as sent.
  bool UploadPart(ImapClient& client, FileInfo& part, const std::string& remote_path,
                  const SourceIdentity* source, const std::string& digest, bool& changed,
                  std::string& header);
  // What became of one queued part.
  enum class Outcome { kDone, kRetry, kNoSession };
  // A queued part about to be sent.
  struct Sending {
    FileInfo part;
    std::string remote;  // its path on the disk, as the transfer status shows it
    SourceIdentity source;
    bool reference = false;  // read where the user keeps it, not from a staged copy
    std::string digest;
  };

  bool ServeQueue(CatalogStore& store);
  std::vector<std::vector<FileInfo>> Batches(const std::vector<FileInfo>& ready) const;
  bool UploadBatch(std::vector<FileInfo>& parts, ImapClient& client, std::atomic<int>& progressed,
                   std::atomic<bool>& no_session);
  int SendTogether(std::vector<FileInfo>& parts, ImapClient& client, std::vector<FileInfo>& alone);
  static int Unsent(const std::vector<Sending>& ready, std::vector<FileInfo>& alone);
  bool Prepare(CatalogStore& store, FileInfo& part, Sending& sending);
  void Address(FileInfo& part) const;
  std::unique_ptr<EmlStream> MakeMessage(const FileInfo& part, const SourceIdentity* source,
                                         const std::string& digest);
  Outcome ServePart(FileInfo& part, ImapClient& client);
  Outcome StoreAgain(CatalogStore& store, FileInfo& part, ImapClient& client);
  // Where an earlier try of the part went unanswered, the mailbox is searched for its
  // Message-ID first: kDone when it is there (recorded stored), kRetry when the search failed,
  // kNoSession when the part is to be sent.
  Outcome FindUnanswered(CatalogStore& store, FileInfo& part, ImapClient& client,
                         const std::string& remote);
  // Of the messages `uids` found by the part's Message-ID, the one whose metadata is the part
  // of `header`: `uid` empty when none is; false when the session failed.
  bool FindOwnPart(ImapClient& client, const FileInfo& part, const std::string& header,
                   const std::string& digest, const std::vector<std::string>& uids,
                   std::string& uid);
  // 1 when message `uid` holds the part's bytes (`digest`), 0 when other bytes, -1 when the
  // session or the temporary file failed.
  int HoldsPart(ImapClient& client, const FileInfo& part, const std::string& uid,
                const std::string& digest);
  void NoteUnanswered(const FileInfo& part, const ImapClient& client, unsigned long long first);
  // The part's message is in the mailbox under `uid` (APPENDUID, or found): indexed as the scan
  // would index it, so the scan need not read its header.
  void IndexStored(CatalogStore& store, const std::string& uid, const std::string& header);
  Outcome CutSmaller(CatalogStore& store, FileInfo& part, const Sending& sending,
                     const ImapClient& client);
  bool RecordCut(CatalogStore& store, const FileInfo& part, FileInfo& file, const Sending& sending,
                 const std::vector<std::string>& part_md5s);
  // The file can never be stored as it is: it leaves the disk, its stored parts leave the
  // mailbox at the scrub's next look, and the user is told `reason`.
  void FailFile(CatalogStore& store, const FileInfo& part, const std::string& disk_path,
                const std::string& reason);
  bool RecordFailure(CatalogStore& store, const FileInfo& part, const std::string& disk_path,
                     const std::string& reason);
  // The part is in the mailbox: its row goes and, when it was the file's last, the file is done.
  void PartStored(CatalogStore& store, const FileInfo& part, const std::string& remote);
  enum class Recorded { kNot, kDropped, kPart, kFileDone };
  Recorded RecordStored(CatalogStore& store, const FileInfo& part);
  void Forget(const std::pair<int, int>& key);
  // The part's queue row goes (FinishUpdateFile); a failure is logged and false.
  bool Finish(CatalogStore& store, const FileInfo& part, bool counted);
  static bool Refused(const ImapClient& client);
  // Bytes of the part's file already in the mailbox, for the progress shown.
  int64_t StoredBytes(const FileInfo& part);

  EngineContext& context_;
  ConnectionPool& pool_;
  // Guards the backoffs and the counts that follow a part (parts finish in parallel); never
  // held over the catalog, a file or the network.
  std::mutex lock_;
  std::map<std::pair<int, int>, Backoff> part_backoff_;
  // Parts whose last try went unanswered: the lowest UID its message could have, and the
  // mailbox's UIDVALIDITY then.
  struct Unanswered {
    unsigned long long first = 1;
    unsigned long long validity = 0;
  };
  std::map<std::pair<int, int>, Unanswered> unanswered_;
  std::map<int, int64_t> left_;  // file id -> bytes of its parts still queued
  std::set<int> told_done_;      // files reported uploaded in this pass
  std::atomic<int> active_{0};
};
