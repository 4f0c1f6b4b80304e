/*
 * Waits double per failure, 1 s, 2 s up to 256 s, then stay at 300 s.
 */
#include "engine/Backoff.h"

#include <algorithm>

void Backoff::Fail(int64_t now_ms) {
  delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
  next_ms_ = now_ms + delay_.count();
}

void Backoff::Succeed() {
  delay_ = std::chrono::milliseconds(0);
  next_ms_ = INT64_MIN;
}
