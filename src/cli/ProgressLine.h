#pragma once

#include <cstdint>
#include <deque>
#include <string>

// The one line a terminal shows for a whole run: files and bytes done of the total, the rate
// over the last ten seconds, the time left at that rate and the current file.
class ProgressLine {
 public:
  void SetTotals(uint64_t files, uint64_t bytes);
  // A reading at `now_ms` (any steady clock) of what is done so far.
  void Sample(int64_t now_ms, uint64_t files_done, uint64_t bytes_done);
  // The line, cut to `columns` terminal columns.
  std::string Text(const std::string& current, size_t columns) const;
  // Bytes per second over the last ten seconds; 0 until a second of readings is in.
  double Rate() const;
  // "uploaded 323 files, 95.4 MiB in 7.6 s (12.5 MiB/s); 0 failed"
  static std::string Summary(const char* verb, uint64_t files, uint64_t bytes, double seconds,
                             size_t failed);

  static constexpr int64_t kWindowMs = 10000;

 private:
  struct Reading {
    int64_t ms = 0;
    uint64_t bytes = 0;
  };
  std::deque<Reading> readings_;
  uint64_t files_total_ = 0;
  uint64_t bytes_total_ = 0;
  uint64_t files_done_ = 0;
  uint64_t bytes_done_ = 0;
};
