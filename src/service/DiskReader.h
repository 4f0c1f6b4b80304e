#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/Records.h"
#include "service/PartCache.h"

class DiskEngine;
class ImapClient;
class Md5Digest;

// Reads byte ranges of stored files by fetching only the parts that hold them, into a cache
// of parts. No byte is given out before its part checked out: an encrypted disk's seal opens;
// a plain disk's part has the digest of its bytes (the file's own for a file of one part, the
// one this installation recorded when it stored the part, or the one its message names); a
// part of a file whose parts carry no digest (written by earlier versions) counts once the
// whole file has the file's digest. A part that fails is an error, never other bytes. Its own
// sessions (at most `sessions`) fetch, beside the workers'.
class DiskReader {
 public:
  // A file as it was stored when it was opened: reads keep to those parts even when the file
  // is replaced meanwhile.
  struct OpenFile {
    std::string path;
    int file_id = 0;
    std::string content;  // "md5:size" of the whole file
    int64_t size = 0;
    std::vector<FileInfo> parts;
  };

  // `timeout_ms`: how long a fetch may wait for the server (to connect, and for each answer)
  // before the read fails.
  DiskReader(DiskEngine& disk, PartCache& cache, int sessions = 2, int timeout_ms = 30000);
  ~DiskReader();
  DiskReader(const DiskReader&) = delete;
  DiskReader& operator=(const DiskReader&) = delete;

  // The file at `path`: 0, or -ENOENT when there is none and -EIO when its parts are neither
  // stored nor waiting here for upload.
  int Open(const std::string& path, OpenFile& file);
  // Up to `size` bytes at `offset` into `buffer`: their count (0 at the end), or -EIO with the
  // reason in the log.
  long long Read(const OpenFile& file, char* buffer, size_t size, int64_t offset);
  // Where the file at `path` waits for its upload (its bytes, here), empty when it does not.
  std::string WaitingCopy(const std::string& path);
  // A reader that goes on in order will want the part holding `offset` and the one after it:
  // they are fetched in the background when not cached (a failure there is met again by the
  // read itself).
  void ReadAhead(const OpenFile& file, int64_t offset);

 private:
  // The part that holds `offset`, or null past the end.
  static const FileInfo* PartAt(const OpenFile& file, int64_t offset);
  // The part's cache entry opened for reading, fetched and checked first when needed; -1
  // with `reason` otherwise.
  int OpenPart(const OpenFile& file, const FileInfo& part, std::string& reason);
  // The part's bytes into `fd` from offset 0, unchecked; `named` is the digest its message
  // names.
  bool FetchRaw(const FileInfo& part, int fd, std::string& named, std::string& reason);
  // The same, checked: by its seal, the file's digest (one part), the digest recorded here or
  // the one its message names. `unchecked` when it has none of these.
  bool Fetch(const FileInfo& part, int fd, std::string& reason, bool& unchecked);
  // Every part of a file without part digests fetched and the file's digest checked, then
  // cached; false with `reason` when the digest differs or a part fails.
  bool CheckWhole(const OpenFile& file, std::string& reason);
  // The first `size` bytes of `fd` into `digest`.
  static bool Feed(int fd, int64_t size, Md5Digest& digest);
  static bool DigestOf(int fd, int64_t size, std::string& md5);
  void RunAhead();
  std::unique_ptr<ImapClient> TakeSession();
  void GiveBack(std::unique_ptr<ImapClient> session);

  DiskEngine& disk_;
  PartCache& cache_;
  std::mutex lock_;
  std::condition_variable free_;
  std::vector<std::unique_ptr<ImapClient>> idle_;
  int sessions_left_;
  int timeout_ms_;
  // Parts to fetch ahead, each with its file; the thread fetches them one at a time.
  std::deque<std::pair<std::shared_ptr<const OpenFile>, int>> ahead_;
  bool stopping_ = false;
  std::condition_variable ahead_wanted_;
  std::thread ahead_thread_;
};
