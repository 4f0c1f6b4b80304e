#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// What the transfer window reads of one direction.
struct TransferInfo {
  std::string name;
  uint32_t total = 0;
  uint32_t reserved = 0;  // always 0
  uint64_t percent = 0;
  uint32_t speed = 0;  // bytes per millisecond, shown as k/s
  std::string path;    // the file's remote path, when the worker gave it
  // The whole file the part belongs to, when the worker told (SetFile).
  int file_id = 0;
  int64_t file_size = 0;
  int64_t file_done = 0;  // its bytes moved so far, this part's included
  std::string target;     // a download's local file
  std::string account;    // whose engine moves it
};

// A transfer of a whole file that ended while the program runs.
struct FinishedTransfer {
  std::string name;
  int64_t size = 0;
  int64_t time = 0;  // seconds since 1970
  bool upload = false;
  bool ok = true;
  std::string reason;  // why a failed transfer failed, in the server's or the system's words
  std::string path;    // the file's remote path ("/a/b.txt"); empty for a merge notice
};

// The one process-wide record of the running upload and download: the pipelines open and close
// a slot per part, the IMAP transfers add their bytes, the window reads it once a second.
class TransferProgress {
 public:
  using TickSource = std::function<uint32_t()>;

  static TransferProgress& Instance();
  // A record of its own with a given millisecond clock, for tests.
  explicit TransferProgress(TickSource tick);

  // `total` counts the bytes that travel, `payload` the file bytes they carry.
  void BeginUpload(const std::string& name, uint32_t total, uint32_t payload = 0,
                   const std::string& path = "");
  void BeginDownload(const std::string& name, uint32_t total, uint32_t payload = 0,
                     const std::string& path = "");
  // The file of the running part: its id, size, the bytes of it moved before this part, and
  // for a download its local target.
  void SetFile(bool upload, const std::string& account, int file_id, int64_t file_size,
               int64_t done_before, const std::string& target = "");
  void AddUploaded(uint32_t count);
  void AddDownloaded(uint32_t count);
  void EndUpload();
  void EndDownload();
  std::string StatusText();
  bool GetUploadInfo(TransferInfo& info);
  bool GetDownloadInfo(TransferInfo& info);

  // Parts that were appended or written, numbered from 1; the last kMaxFinished are kept.
  void RecordPart(const FinishedTransfer& part);
  // The parts recorded after number `after`; `last` becomes the newest number.
  std::vector<FinishedTransfer> PartsSince(uint64_t after, uint64_t& last);

  // Files whose transfer ended, oldest first; the last kMaxFinished are kept.
  void RecordFinished(const FinishedTransfer& transfer);
  std::vector<FinishedTransfer> Finished();
  // The files finished after number `after`, as PartsSince does for parts.
  std::vector<FinishedTransfer> FinishedSince(uint64_t after, uint64_t& last);
  // File bytes of the running parts already moved, in one direction.
  uint64_t InFlight(bool upload);
  static constexpr size_t kMaxFinished = 1000;

  static constexpr uint32_t kWindowMs = 20000;

 private:
  struct Slot {
    std::string name;
    uint32_t total = 0;
    uint32_t done = 0;
    uint32_t speed = 0;
    uint32_t window_bytes = 0;
    uint32_t window_start = 0;
    uint32_t payload = 0;
    std::string path;
    int file_id = 0;
    int64_t file_size = 0;
    int64_t done_before = 0;
    std::string target;
    std::string account;
  };

  void Begin(Slot& slot, const std::string& name, uint32_t total, uint32_t payload,
             const std::string& path);
  static std::vector<FinishedTransfer> Since(const std::deque<FinishedTransfer>& kept,
                                             uint64_t recorded, uint64_t after);
  void Add(Slot& slot, uint32_t count);
  bool GetInfo(Slot& slot, TransferInfo& info);
  static uint64_t Percent(Slot& slot);

  TickSource tick_;
  Slot upload_;
  Slot download_;
  std::deque<FinishedTransfer> finished_;
  std::deque<FinishedTransfer> parts_;
  uint64_t parts_recorded_ = 0;
  uint64_t finished_recorded_ = 0;
  std::mutex lock_;
};
