#include "engine/WorkerLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

bool WorkerLock::Acquire(const std::string& path, bool& busy) {
  Release();
  busy = false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // flock belongs to the open file: a second engine of the same process is refused too.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    busy = errno == EWOULDBLOCK;
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  fd_ = fd;
  return true;
}

void WorkerLock::Release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}
