#pragma once

#include <cstdint>
#include <string>

#include "service/LinkRate.h"

// The one line a terminal shows for a whole run: files and bytes done of the total (what the
// server acknowledged, and the parts on their way), the rate of the link over the last seconds
// (LinkRate, from the bytes it carried), the time left at that rate, and the current file; a
// link that carries nothing for a while shows a wait for the server. Nothing shown goes back.
class ProgressLine {
 public:
  void SetTotals(uint64_t files, uint64_t bytes);
  // A reading at `now_ms` (any steady clock; the first one starts the run): `bytes_done`
  // counts the parts on their way too, `bytes_acknowledged` only those the server took,
  // `link_bytes` what the link carried (any count that only grows).
  void Sample(int64_t now_ms, uint64_t files_done, uint64_t bytes_done, uint64_t bytes_acknowledged,
              uint64_t link_bytes);
  // The line, cut to `columns` terminal columns.
  std::string Text(const std::string& current, size_t columns) const;
  // Bytes per second at the last reading; 0 while it is not known yet.
  double Rate() const { return rate_; }
  // What one direction of a run did.
  struct Totals {
    uint64_t files = 0;  // files done, and their sizes
    uint64_t bytes = 0;
    uint64_t moved = 0;  // bytes of the parts the server acknowledged in this run
    size_t failed = 0;
    uint64_t open_files = 0;  // files with parts stored in this run that did not end in it
    uint64_t open_parts = 0;
    uint64_t open_bytes = 0;
  };
  // "uploaded 323 files, 95.4 MiB in 7.6 s (12.5 MiB/s); 0 failed", the rate being that of
  // the bytes this run moved; "; 38 parts (380 MiB) of 1 unfinished file stored" follows when a
  // run ended before some of its files did.
  static std::string Summary(const char* verb, const Totals& totals, double seconds);

 private:
  // A file's bytes travel as base64 lines of 76 characters: the link carries this much more.
  static constexpr double kLinkPerFileByte = 4.0 / 3.0 * 78.0 / 76.0;

  LinkRate link_;
  bool linked_ = false;
  uint64_t link_start_ = 0;  // the link's count at the first reading
  bool waiting_ = false;
  double rate_ = 0;
  double seconds_left_ = -1;  // -1 while the rate is not steady
  uint64_t files_total_ = 0;
  uint64_t bytes_total_ = 0;
  uint64_t files_done_ = 0;
  uint64_t bytes_done_ = 0;
};
