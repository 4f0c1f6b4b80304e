#pragma once

#include <chrono>
#include <cstdint>

// How long to wait before trying again after failures: 1 s after the first, doubling up to
// 5 minutes, back to nothing after a success. Servers treat a client that retries a refused
// login or message every second as an attack, and cap what an account may send a day. Times
// are milliseconds of the engine's steady clock.
class Backoff {
 public:
  bool Ready(int64_t now_ms) const { return now_ms >= next_ms_; }
  void Fail(int64_t now_ms);
  void Succeed();
  long long delay_ms() const { return delay_.count(); }

  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kLongest{300000};

 private:
  std::chrono::milliseconds delay_{0};
  int64_t next_ms_ = INT64_MIN;
};
