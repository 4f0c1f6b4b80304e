#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/Records.h"
#include "engine/Backoff.h"

class CatalogStore;
struct EngineContext;

// What the upload knows of its parts and records of them: which part waits out a backoff, how
// much of each file is still queued in this pass, and each part's end in the catalog (stored,
// dropped, or its file failed for good), told to the engine's observers once per file.
//
// Parts end on the pool's threads in parallel: every catalog record is one unit of work, and
// the lock guards only the counts, never the catalog, a file or the network.
class UploadRecord {
 public:
  explicit UploadRecord(EngineContext& context) : context_(context) {}

  // A new pass over the queue `tasks`: the parts whose backoff is over go into `ready`.
  void BeginPass(const std::vector<FileInfo>& tasks, std::vector<FileInfo>& ready);
  // The part failed and waits longer each time.
  void Retry(const FileInfo& part);
  // Bytes of the part's file already in the mailbox, for the progress shown.
  int64_t StoredBytes(const FileInfo& part);

  // The part is in the mailbox: its row goes and, when it was the file's last, the file is done.
  void PartStored(CatalogStore& store, const FileInfo& part, const std::string& remote);
  // The part's message is in the mailbox under `uid` (APPENDUID, or found): indexed as the scan
  // would index it, so the scan need not read its header.
  void IndexStored(CatalogStore& store, const std::string& uid, const std::string& header);
  // The file can never be stored as it is: it leaves the disk, its stored parts leave the
  // mailbox at the scrub's next look, and the user is told `reason`.
  void FailFile(CatalogStore& store, const FileInfo& part, const std::string& disk_path,
                const std::string& reason);
  // The part's queue row goes (counted: as stored); a failure is logged and false.
  bool Finish(CatalogStore& store, const FileInfo& part, bool counted);
  // The part needs no backoff any more.
  void Forget(const FileInfo& part);

 private:
  enum class Recorded { kNot, kDropped, kPart, kFileDone };
  Recorded RecordStored(CatalogStore& store, const FileInfo& part);
  // False when another part failed the file already.
  bool RecordFailure(CatalogStore& store, const FileInfo& part, const std::string& disk_path,
                     const std::string& reason);

  EngineContext& context_;
  std::mutex lock_;
  std::map<std::pair<int, int>, Backoff> backoffs_;  // by file id and part
  std::map<int, int64_t> left_;                      // file id -> bytes of its parts still queued
  std::set<int> told_done_;                          // files reported uploaded in this pass
};
