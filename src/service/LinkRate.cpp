#include "service/LinkRate.h"

void LinkRate::Sample(int64_t now_ms, uint64_t bytes) {
  if (first_ms_ < 0) first_ms_ = now_ms;
  const bool moved = !samples_.empty() && bytes > samples_.back().second;
  // After a wait the span starts at the wait's end: the sample before the bytes came.
  if (moved && moved_ms_ >= 0 && now_ms - moved_ms_ >= kWaitMs) {
    const std::pair<int64_t, uint64_t> before = samples_.back();
    samples_.clear();
    samples_.push_back(before);
  }
  if (moved || moved_ms_ < 0) moved_ms_ = now_ms;
  samples_.emplace_back(now_ms, bytes);
  while (samples_.size() > 2 && now_ms - samples_[1].first >= kWindowMs) samples_.pop_front();
}

double LinkRate::Rate() const {
  if (samples_.size() < 2) return 0;
  const int64_t span = samples_.back().first - samples_.front().first;
  const uint64_t bytes = samples_.back().second - samples_.front().second;
  if (span < kMinSpanMs || bytes == 0) return 0;
  return static_cast<double>(bytes) * 1000.0 / static_cast<double>(span);
}

bool LinkRate::Waiting(int64_t now_ms) const {
  return moved_ms_ >= 0 && now_ms - moved_ms_ >= kWaitMs;
}

double LinkRate::SecondsLeft(uint64_t left) const {
  const double rate = Rate();
  return rate > 0 ? static_cast<double>(left) / rate : -1;
}
