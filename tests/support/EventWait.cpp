/*
 * Counts events under a lock so that a waiting test can recheck its condition.
 */
#include "support/EventWait.h"

void EventWait::Note() {
  std::lock_guard<std::mutex> guard(lock_);
  ++events_;
  changed_.notify_all();
}

bool EventWait::Until(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Read before the check, so an event during `holds` still wakes the wait; the lock is free
    // meanwhile for Note.
    const int seen = events_;
    guard.unlock();
    if (holds()) return true;
    guard.lock();
    if (!changed_.wait_until(guard, end, [&] { return events_ != seen; })) return holds();
  }
}
