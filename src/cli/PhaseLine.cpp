/*
 * Draws a changing status on standard error from a background thread, started only for a terminal,
 * which polls phase_ until End sets stopping_ and wakes it.
 */
#include "cli/PhaseLine.h"

#include <cstdio>

PhaseLine::PhaseLine(std::function<std::string()> phase, bool terminal) : phase_(std::move(phase)) {
  if (terminal) thread_ = std::thread([this] { Run(); });
}

PhaseLine::~PhaseLine() { End(); }

void PhaseLine::End() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  stop_.notify_all();
  // The join comes first, so nothing can redraw after the clearing and drawn_ needs no lock here.
  if (thread_.joinable()) thread_.join();
  if (drawn_) {
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    drawn_ = false;
  }
}

void PhaseLine::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  if (stop_.wait_for(guard, kQuietFor, [this] { return stopping_; })) return;
  std::string shown;
  do {
    const std::string now = phase_();
    if (!now.empty() && now != shown) {
      shown = now;
      fprintf(stderr, "\r\033[K%s ...", shown.c_str());
      fflush(stderr);
      drawn_ = true;
    }
  } while (!stop_.wait_for(guard, std::chrono::milliseconds(100), [this] { return stopping_; }));
}
