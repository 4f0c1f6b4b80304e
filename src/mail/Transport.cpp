/*
 * Turns a time budget into a fixed point on the steady clock, and the time left into short slices.
 */
#include "mail/Transport.h"

#include <algorithm>

WaitLimit WaitLimit::After(long long ms, const std::atomic<bool>* running) {
  WaitLimit limit;
  limit.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  limit.running = running;
  return limit;
}

int WaitLimit::SliceMs() const {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  // With 950 ms left this gives 200, with 70 left 70, and 0 once the deadline has passed.
  return static_cast<int>(std::clamp<long long>(left, 0, kSliceMs));
}
