#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// Milliseconds on a clock that never goes back, for waits, backoffs and rates: the system's
// steady clock unless a test moves one of its own.
using SteadyClock = std::function<int64_t()>;

inline int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline int64_t ReadSteady(const SteadyClock& clock) { return clock ? clock() : SteadyNowMs(); }
