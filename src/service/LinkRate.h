#pragma once

#include <cstdint>
#include <deque>
#include <utility>

// The rate of a link from the bytes it carried (LinkMeter), sampled as often as one likes: over
// the last kWindowMs, or since the bytes began to move again after a wait, so that it shows
// from the first second and a pause does not drag it down afterwards. A span of kWaitMs without
// a byte is a wait for the other side, not a slow rate.
class LinkRate {
 public:
  // The link's byte count at `now_ms` (a steady clock in milliseconds).
  void Sample(int64_t now_ms, uint64_t bytes);
  // Bytes a second; 0 until bytes moved over kMinSpanMs.
  double Rate() const;
  // Nothing moved for kWaitMs (or nothing moved yet since the first sample that long ago).
  bool Waiting(int64_t now_ms) const;
  // Seconds for `left` bytes at the rate; -1 while there is none.
  double SecondsLeft(uint64_t left) const;

  static constexpr int64_t kWindowMs = 5000;
  static constexpr int64_t kWaitMs = 2000;
  static constexpr int64_t kMinSpanMs = 500;

 private:
  std::deque<std::pair<int64_t, uint64_t>> samples_;  // (ms, bytes), oldest first
  int64_t first_ms_ = -1;
  int64_t moved_ms_ = -1;  // the last sample whose count was higher than the one before
};
