/*
 * Sets the earliest next try: the ninth failure waits 256 s, the tenth 300.
 */
#include "engine/Backoff.h"

#include <algorithm>

void Backoff::Fail() {
  delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kLongest);
  next_ = Clock::now() + delay_;
}

void Backoff::Succeed() {
  delay_ = std::chrono::milliseconds(0);
  next_ = Clock::time_point{};
}
