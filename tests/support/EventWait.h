#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "service/DiskObserver.h"

// Waits on an engine's events instead of the clock: a condition is looked at again each time
// the tree changes, a file's transfer ends or the engine tells it is idle, for at most a given
// time.
class EventWait : public DiskObserver {
 public:
  // `engine`: anything observers are added to and removed from (a SyncEngine, a DiskEngine).
  template <class Engine>
  explicit EventWait(Engine& engine) : leave_([&engine, this] { engine.RemoveObserver(this); }) {
    engine.AddObserver(this);
  }
  ~EventWait() override { leave_(); }
  EventWait(const EventWait&) = delete;
  EventWait& operator=(const EventWait&) = delete;

  void TreeChanged() override { Note(); }
  void FileEnded(const FinishedTransfer& /*file*/) override { Note(); }
  void Idle() override { Note(); }
  // Until `holds` is true, for at most `limit`.
  bool Until(const std::function<bool()>& holds, std::chrono::milliseconds limit);

 private:
  void Note();

  std::function<void()> leave_;
  std::mutex lock_;
  std::condition_variable changed_;
  int events_ = 0;
};
