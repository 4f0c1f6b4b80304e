#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// While a command waits before anything moves (reading local files, deriving a key, looking at
// the mailbox), a terminal is told what it waits for within half a second: one line on
// standard error, redrawn as the phase changes and cleared at the end.
class PhaseLine {
 public:
  // `phase`: the words for what the engine does now, empty when nothing in particular.
  PhaseLine(std::function<std::string()> phase, bool terminal);
  ~PhaseLine();
  PhaseLine(const PhaseLine&) = delete;
  PhaseLine& operator=(const PhaseLine&) = delete;

  // Clears the line and stops it now (before the run's own line).
  void End();

  static constexpr std::chrono::milliseconds kQuietFor{400};

 private:
  void Run();

  std::function<std::string()> phase_;
  std::mutex lock_;
  std::condition_variable stop_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::thread thread_;
};
