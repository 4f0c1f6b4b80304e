#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

// Seconds since 1970 on the clock an engine dates things by (merges, the trash's retention, the
// scrub's horizon, finished transfers): the system's unless a test moves one of its own.
using WallClock = std::function<int64_t()>;

inline int64_t ReadClock(const WallClock& clock) {
  return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}
