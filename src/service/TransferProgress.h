#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/MergeNote.h"
#include "service/TransferRate.h"

// What the transfer window reads of one direction.
struct TransferInfo {
  std::string name;
  int part = 0;  // the part's number in its file (from 1), of `parts`; 0 when not told
  int parts = 0;
  uint32_t total = 0;
  uint32_t reserved = 0;  // always 0
  uint64_t percent = 0;
  uint32_t speed = 0;  // of the file's acknowledged bytes, per millisecond (shown as k/s)
  std::string path;    // the file's remote path, when the worker gave it
  // The whole file the part belongs to, when the worker told (SetFile).
  int file_id = 0;
  int64_t file_size = 0;
  int64_t file_done = 0;  // its bytes moved so far, this part's included
  int64_t part_done = 0;  // of those, the file bytes this part moved
  std::string target;     // a download's local file
  std::string account;    // whose engine moves it
};

// A transfer of a whole file that ended while the program runs, or what a merge of folder
// tables did to an item (a notice: `note` is set, `name` is the item's path as its user wrote
// it, `ok` false when something was lost).
struct FinishedTransfer {
  std::string name;
  int64_t size = 0;
  int64_t time = 0;  // seconds since 1970
  bool upload = false;
  bool ok = true;
  std::string reason;  // why a failed transfer failed, in the server's or the system's words
  std::string path;    // the file's remote path ("/a/b.txt"); empty for a merge notice
  int file_id = 0;     // the file's id in its account, when it has one
  int part = 0;        // for a part: its number in the file, from 1
  MergeNote note = MergeNote::kNone;
  std::string detail = {};  // a notice's detail (MergeNote)
};

// The record of the running transfers of an engine (or of the engines of one window): each
// transfer thread opens and closes a slot of its own per part (one per thread and direction, so
// parts moving in parallel each have theirs), the IMAP transfers add their bytes to the calling
// thread's slot, the window reads it once a second.
class TransferProgress {
 public:
  using TickSource = std::function<uint32_t()>;

  // A record on the steady clock; each engine has one, or its front end shares one.
  TransferProgress();
  // A record with a given millisecond clock, for tests.
  explicit TransferProgress(TickSource tick);

  // `total` counts the bytes that travel, `payload` the file bytes they carry; `part` of
  // `parts` is the part's place in its file.
  void BeginUpload(const std::string& name, uint32_t total, uint32_t payload = 0,
                   const std::string& path = "", int part = 0, int parts = 0);
  void BeginDownload(const std::string& name, uint32_t total, uint32_t payload = 0,
                     const std::string& path = "", int part = 0, int parts = 0);
  // The file of the running part: its id, size, the bytes of it moved before this part (parts
  // running beside it not included), and for a download its local target.
  void SetFile(bool upload, const std::string& account, int file_id, int64_t file_size,
               int64_t done_before, const std::string& target = "");
  void AddUploaded(uint32_t count);
  void AddDownloaded(uint32_t count);
  void EndUpload();
  void EndDownload();
  // The longest-running slot of a direction.
  bool GetUploadInfo(TransferInfo& info);
  bool GetDownloadInfo(TransferInfo& info);
  // Every running slot of a direction, oldest first.
  std::vector<TransferInfo> Running(bool upload);

  // Parts the server acknowledged (appended, or fetched and written), numbered from 1; the
  // last kMaxFinished are kept. Only these bytes make the rates.
  void RecordPart(const FinishedTransfer& part);
  // Bytes a second of one direction's acknowledged parts (TransferRate), and whether the rate
  // is steady enough to tell a time left by.
  double Rate(bool upload);
  bool Steady(bool upload);
  // The parts recorded after number `after`; `last` becomes the newest number.
  std::vector<FinishedTransfer> PartsSince(uint64_t after, uint64_t& last);

  // Files whose transfer ended, oldest first; the last kMaxFinished are kept.
  void RecordFinished(const FinishedTransfer& transfer);
  std::vector<FinishedTransfer> Finished();
  // The files finished after number `after`, as PartsSince does for parts.
  std::vector<FinishedTransfer> FinishedSince(uint64_t after, uint64_t& last);
  // File bytes of the running parts already moved, in one direction.
  uint64_t InFlight(bool upload);
  // The bytes this process's links to mail servers carried, both ways (a count that only
  // grows): what the rates a user reads are made of.
  static uint64_t LinkBytes();
  static constexpr size_t kMaxFinished = 1000;

 private:
  struct Slot {
    uint64_t order = 0;  // when it began, for a stable listing
    bool upload = false;
    std::string name;
    int part = 0;
    int parts = 0;
    uint32_t total = 0;
    uint32_t done = 0;
    uint32_t payload = 0;
    std::string path;
    int file_id = 0;
    int64_t file_size = 0;
    int64_t done_before = 0;
    std::string target;
    std::string account;
  };

  using SlotKey = std::pair<std::thread::id, bool>;  // thread, upload
  using FileKey = std::pair<bool, int>;              // upload, file id

  // The tick as a clock that does not wrap; lock held.
  int64_t Now();
  // Bytes per millisecond of a file's acknowledged parts; lock held.
  uint32_t FileSpeed(bool upload, int file_id, int64_t now) const;

  void Begin(bool upload, const std::string& name, uint32_t total, uint32_t payload,
             const std::string& path, int part, int parts);
  // The calling thread's slot of a direction (made on first use); lock held.
  Slot& Own(bool upload);
  void End(bool upload);
  // The running slots of a direction, oldest first; lock held.
  std::vector<const Slot*> Active(bool upload) const;
  TransferInfo Info(const Slot& slot, int64_t now) const;
  static std::vector<FinishedTransfer> Since(const std::deque<FinishedTransfer>& kept,
                                             uint64_t recorded, uint64_t after);
  void Add(bool upload, uint32_t count);
  bool GetInfo(bool upload, TransferInfo& info);
  static uint64_t Percent(const Slot& slot);

  TickSource tick_;
  uint32_t last_tick_ = 0;
  int64_t clock_ms_ = 0;
  TransferRate rates_[2];  // [upload]
  std::map<FileKey, TransferRate> file_rates_;
  std::map<SlotKey, Slot> slots_;
  uint64_t begun_ = 0;
  std::deque<FinishedTransfer> finished_;
  std::deque<FinishedTransfer> parts_;
  uint64_t parts_recorded_ = 0;
  uint64_t finished_recorded_ = 0;
  std::mutex lock_;
};
