#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/ProgressLine.h"
#include "service/DiskObserver.h"
#include "service/DiskService.h"
#include "service/TransferProgress.h"

// Watches one run of the workers for velquor-cli: the progress line on a terminal, a line per
// finished file elsewhere, a line per failed file on standard error, and the summary. The
// engine's events (as its observer) are taken in on the command's own thread by Update.
class RunMonitor : public DiskObserver {
 public:
  // `progress`: the engine's record; `terminal`: standard output is one; `quiet`: only
  // failures are written.
  RunMonitor(TransferProgress& progress, bool terminal, bool quiet)
      : progress_(progress), terminal_(terminal), quiet_(quiet) {}

  void PartMoved(const FinishedTransfer& part) override;
  void FileEnded(const FinishedTransfer& file) override;
  void Idle() override;
  // Waits until the engine says it turned idle or `limit` passes; true when it said so since
  // the last call. Parts and files are taken in by Update.
  bool Wait(std::chrono::milliseconds limit);
  // From now on only the files of the queue Begin took count: the run follows another
  // process's engine, which moves other files too.
  void OnlyQueued() { only_queued_ = true; }

  // Takes the queue's files and bytes as the run's totals and starts the clock. Unread queues
  // (empty) leave the totals unknown: the line then shows what moves, not a share.
  void Begin(const QueueSnapshot& queue);
  // The summaries count from `start` (the command's start: its reading and connecting are part
  // of the run's time).
  void CountFrom(std::chrono::steady_clock::time_point start) { start_ = start; }
  // Reads what happened since the last call and redraws; at most every 100 ms.
  void Update();
  // Clears the progress line (before another message on the terminal).
  void ClearLine();
  // The summary lines; the number of files that failed.
  size_t Finish();

  // Whether each stored file (by its path) is named by a folder table in the mailbox: a file
  // counts as uploaded only then, as only then do other installations see it. Asked again
  // when `publications` changes, of every file waiting at once.
  std::function<std::vector<bool>(const std::vector<std::string>& paths)> published =
      [](const std::vector<std::string>& paths) { return std::vector<bool>(paths.size(), true); };
  std::function<unsigned long()> publications = [] { return 0ul; };
  // What the engine does besides moving parts: shown in place of the file once nothing has
  // moved for a second.
  std::function<std::string()> phase = [] { return std::string(); };

 private:
  struct Direction {
    uint64_t files_total = 0;
    uint64_t bytes_total = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
    size_t failed = 0;
    uint64_t moved = 0;  // bytes of the parts acknowledged in this run
  };
  struct OpenFile {
    uint64_t parts = 0;
    uint64_t bytes = 0;
  };
  ProgressLine::Totals TotalsOf(bool upload, const Direction& direction) const;

  void TakeFinished();
  // Counts and tells the stored files once a folder table names them.
  void TakePublished(bool last);
  void Tell(Direction& direction, const FinishedTransfer& file);
  std::string Current() const;

  TransferProgress& progress_;
  bool terminal_;
  bool quiet_;
  std::mutex lock_;  // guards what the engine's threads hand over
  std::condition_variable changed_;
  std::vector<FinishedTransfer> parts_;
  std::vector<FinishedTransfer> files_;
  bool idle_ = false;
  bool drawn_ = false;
  Direction up_;
  Direction down_;
  std::vector<FinishedTransfer> unpublished_;
  // Files with parts acknowledged in this run that have not ended yet, by direction and id.
  std::map<std::pair<bool, int>, OpenFile> open_;
  std::set<std::pair<bool, int>> queued_;  // the files of the queue at Begin, by direction and id
  bool only_queued_ = false;
  unsigned long publications_seen_ = 0;
  uint64_t part_bytes_ = 0;
  uint64_t shown_bytes_ = 0;
  int64_t last_move_ms_ = 0;  // when the bytes shown last grew
  ProgressLine line_;
  std::chrono::steady_clock::time_point start_;
};
