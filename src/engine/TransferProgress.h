#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// What the transfer window reads of one direction.
struct TransferInfo {
  std::string name;
  uint32_t total = 0;
  uint32_t reserved = 0;  // always 0
  uint64_t percent = 0;
  uint32_t speed = 0;  // bytes per millisecond, shown as k/s
};

// The one process-wide record of the running upload and download: the pipelines open and close
// a slot per part, the IMAP transfers add their bytes, the window reads it once a second.
class TransferProgress {
 public:
  using TickSource = std::function<uint32_t()>;

  static TransferProgress& Instance();
  // A record of its own with a given millisecond clock, for tests.
  explicit TransferProgress(TickSource tick);

  void BeginUpload(const std::string& name, uint32_t total);
  void BeginDownload(const std::string& name, uint32_t total);
  void AddUploaded(uint32_t count);
  void AddDownloaded(uint32_t count);
  void EndUpload();
  void EndDownload();
  std::string StatusText();
  bool GetUploadInfo(TransferInfo& info);
  bool GetDownloadInfo(TransferInfo& info);

  static constexpr uint32_t kWindowMs = 20000;

 private:
  struct Slot {
    std::string name;
    uint32_t total = 0;
    uint32_t done = 0;
    uint32_t speed = 0;
    uint32_t window_bytes = 0;
    uint32_t window_start = 0;
  };

  void Begin(Slot& slot, const std::string& name, uint32_t total);
  void Add(Slot& slot, uint32_t count);
  bool GetInfo(Slot& slot, TransferInfo& info);
  static uint64_t Percent(Slot& slot);

  TickSource tick_;
  Slot upload_;
  Slot download_;
  std::mutex lock_;
};
