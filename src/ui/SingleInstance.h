#pragma once

#include <string>

// Holds an exclusive lock on a file for the life of the process; a crashed copy leaves none.
class SingleInstance {
 public:
  explicit SingleInstance(const std::string& lock_path);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();
  // False when another process holds the lock.
  bool acquired() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
