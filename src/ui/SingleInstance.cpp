/*
 * Takes a file lock without waiting and keeps the descriptor open, since closing it gives the lock
 * up.
 */
#include "ui/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/Paths.h"

SingleInstance::SingleInstance(const std::string& lock_path) {
  CreatePrivateDirectoryTree(lock_path.substr(0, lock_path.rfind('/')));
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return;
  }
  // Stored only once the lock is held, as acquired() judges by it.
  fd_ = fd;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) close(fd_);
}
