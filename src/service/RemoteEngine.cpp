/*
 * Connects to a Unix stream socket, sends one request line, then leaves a reader thread to cut the
 * incoming bytes into lines and pass each to EngineSocket::Decode with the observer.
 */
#include "service/RemoteEngine.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "engine/EngineSocket.h"

RemoteEngine::~RemoteEngine() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // ends the reader's wait
  // Closed only after the join, so the reader never calls recv on a descriptor number that has
  // been reused.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

bool RemoteEngine::Watch(const std::string& path, DiskObserver& observer) {
  sockaddr_un address{};
  if (fd_ >= 0 || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  static const char kWatch[] = "watch\n";
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd_, kWatch, sizeof kWatch - 1, MSG_NOSIGNAL) != sizeof kWatch - 1) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  // The thread holds a reference, so the observer must outlive this object.
  reader_ = std::thread([this, &observer] { Read(observer); });
  return true;
}

void RemoteEngine::Read(DiskObserver& observer) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end = 0;
    // One recv may bring several lines or half of one; an unfinished tail waits in pending.
    while ((end = pending.find('\n')) != std::string::npos) {
      EngineSocket::Decode(pending.substr(0, end), observer);
      pending.erase(0, end + 1);
    }
  }
  gone_ = true;
}
