#pragma once

#include <string>

// The claim of one process on the workers of one account in one program home: an exclusive
// lock on a file beside the catalog, held while the workers run and gone with the process.
class WorkerLock {
 public:
  WorkerLock() = default;
  WorkerLock(const WorkerLock&) = delete;
  WorkerLock& operator=(const WorkerLock&) = delete;
  ~WorkerLock() { Release(); }

  // False when another process (or another engine of this one) holds it (`busy` set), or it
  // cannot be made (errno says why).
  bool Acquire(const std::string& path, bool& busy);
  bool Acquire(const std::string& path) {
    bool busy = false;
    return Acquire(path, busy);
  }
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
