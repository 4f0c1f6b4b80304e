/*
 * Turns raw transfer counters into a status line and a closing summary. SetTotals gives the size
 * of the run, Sample folds each reading into the stored state, and Text only formats that state.
 * Summary is static and works from its own Totals alone.
 */
#include "cli/ProgressLine.h"

#include <algorithm>

#include "cli/CliFormat.h"

void ProgressLine::SetTotals(uint64_t files, uint64_t bytes) {
  files_total_ = files;
  bytes_total_ = bytes;
}

void ProgressLine::Sample(int64_t now_ms, uint64_t files_done, uint64_t bytes_done,
                          uint64_t bytes_acknowledged, uint64_t link_bytes) {
  files_done_ = std::max(files_done_, files_done);
  // Keeps the highest count seen: after 500, a reading of 300 still shows 500.
  bytes_done_ = std::max(bytes_done_, std::max(bytes_done, bytes_acknowledged));
  // Only the first reading sets the base, so earlier link traffic is not counted.
  if (!linked_) link_start_ = link_bytes;
  linked_ = true;
  link_.Sample(now_ms, link_bytes);
  // A quiet link is no wait once all the bytes are done; without a byte total, the link alone
  // decides.
  waiting_ = link_.Waiting(now_ms) && (bytes_total_ == 0 || bytes_done_ < bytes_total_);
  rate_ = waiting_ ? 0 : link_.Rate();
  // What is left is what the link still has to carry: the run's bytes as they travel, less
  // what it carried since the run began (bytes still in the local buffers are not on their way).
  const double to_carry = static_cast<double>(bytes_total_) * kLinkPerFileByte -
                          static_cast<double>(link_bytes - link_start_);
  // 5700 file bytes make 7800 on the link: after 7000 carried, 800 are left. After 8000 the
  // difference is negative, which must not be cast to an unsigned type, so it becomes 0.
  const uint64_t left = to_carry > 0 ? static_cast<uint64_t>(to_carry) : 0;
  seconds_left_ = waiting_ || bytes_total_ == 0 ? -1 : link_.SecondsLeft(left);
}

std::string ProgressLine::Text(const std::string& current, size_t columns) const {
  const double rate = rate_;
  std::string line = std::to_string(files_done_) + "/" + std::to_string(files_total_) + " files  " +
                     CliFormat::Bytes(bytes_done_) + " / " +
                     CliFormat::Bytes(std::max(bytes_total_, bytes_done_)) + "  ";
  if (waiting_) {
    line += "waiting for the server";
  } else if (rate > 0) {
    line += CliFormat::Bytes(static_cast<uint64_t>(rate)) + "/s";
    if (seconds_left_ > 0) line += "  ETA " + CliFormat::Duration(seconds_left_);
  } else {
    line += "-- B/s";
  }
  if (!current.empty()) line += "  " + current;
  return CliFormat::Fit(line, columns);
}

std::string ProgressLine::Summary(const char* verb, const Totals& totals, double seconds) {
  // A run of no measured time gets rate 0 instead of a division by zero.
  const double rate = seconds > 0 ? static_cast<double>(totals.moved) / seconds : 0;
  std::string text = std::string(verb) + " " + std::to_string(totals.files) +
                     (totals.files == 1 ? " file, " : " files, ") + CliFormat::Bytes(totals.bytes) +
                     " in " + CliFormat::Duration(seconds) + " (" +
                     CliFormat::Bytes(static_cast<uint64_t>(rate)) + "/s); " +
                     std::to_string(totals.failed) + " failed";
  if (totals.open_parts > 0)
    text += "; " + std::to_string(totals.open_parts) +
            (totals.open_parts == 1 ? " part (" : " parts (") +
            CliFormat::Bytes(totals.open_bytes) + ") of " + std::to_string(totals.open_files) +
            (totals.open_files == 1 ? " unfinished file stored" : " unfinished files stored");
  return text;
}
