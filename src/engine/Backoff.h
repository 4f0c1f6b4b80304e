#pragma once

#include <chrono>

// How long to wait before trying again after failures: 1 s after the first, doubling up to
// 5 minutes, back to nothing after a success. Servers treat a client that retries a refused
// login or message every second as an attack, and cap what an account may send a day.
class Backoff {
 public:
  using Clock = std::chrono::steady_clock;

  bool Ready() const { return Clock::now() >= next_; }
  void Fail();
  void Succeed();
  long long delay_ms() const { return delay_.count(); }

  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kLongest{300000};

 private:
  std::chrono::milliseconds delay_{0};
  Clock::time_point next_{};
};
