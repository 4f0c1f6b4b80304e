#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "service/DiskObserver.h"

// The engine another process runs for an account, followed over its EngineSocket: its events
// reach an observer here as they happen, on a thread of this object's own.
class RemoteEngine {
 public:
  RemoteEngine() = default;
  RemoteEngine(const RemoteEngine&) = delete;
  RemoteEngine& operator=(const RemoteEngine&) = delete;
  ~RemoteEngine();

  // Connects to the socket at `path` and asks to watch; false when no process serves there.
  bool Watch(const std::string& path, DiskObserver& observer);
  // The serving process closed the socket or went away.
  bool gone() const { return gone_.load(); }

 private:
  void Read(DiskObserver& observer);

  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> gone_{false};
};
