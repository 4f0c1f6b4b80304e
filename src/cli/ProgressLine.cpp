#include "cli/ProgressLine.h"

#include <algorithm>

#include "cli/CliFormat.h"

void ProgressLine::SetTotals(uint64_t files, uint64_t bytes) {
  files_total_ = files;
  bytes_total_ = bytes;
}

void ProgressLine::Sample(int64_t now_ms, uint64_t files_done, uint64_t bytes_done) {
  files_done_ = files_done;
  bytes_done_ = bytes_done;
  readings_.push_back(Reading{now_ms, bytes_done});
  // The oldest reading kept is the last one at least a window old: the rate spans the window.
  while (readings_.size() > 2 && now_ms - readings_[1].ms >= kWindowMs) readings_.pop_front();
}

double ProgressLine::Rate() const {
  if (readings_.size() < 2) return 0;
  const Reading& first = readings_.front();
  const Reading& last = readings_.back();
  if (last.ms - first.ms < 1000 || last.bytes < first.bytes) return 0;
  return static_cast<double>(last.bytes - first.bytes) * 1000.0 /
         static_cast<double>(last.ms - first.ms);
}

std::string ProgressLine::Text(const std::string& current, size_t columns) const {
  const double rate = Rate();
  std::string line = std::to_string(files_done_) + "/" + std::to_string(files_total_) + " files  " +
                     CliFormat::Bytes(bytes_done_) + " / " +
                     CliFormat::Bytes(std::max(bytes_total_, bytes_done_)) + "  ";
  if (rate > 0) {
    line += CliFormat::Bytes(static_cast<uint64_t>(rate)) + "/s";
    const uint64_t left = bytes_total_ > bytes_done_ ? bytes_total_ - bytes_done_ : 0;
    if (left > 0) line += "  ETA " + CliFormat::Duration(static_cast<double>(left) / rate);
  } else {
    line += "-- B/s";
  }
  if (!current.empty()) line += "  " + current;
  return CliFormat::Fit(line, columns);
}

std::string ProgressLine::Summary(const char* verb, uint64_t files, uint64_t bytes, double seconds,
                                  size_t failed) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  return std::string(verb) + " " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
         CliFormat::Bytes(bytes) + " in " + CliFormat::Duration(seconds) + " (" +
         CliFormat::Bytes(static_cast<uint64_t>(rate)) + "/s); " + std::to_string(failed) +
         " failed";
}
