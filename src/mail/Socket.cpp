/*
 * Opens a TCP connection to a named host and moves bytes over it. Connect hands the socket made
 * for each resolved address to ConnectOne until one succeeds; Send and Receive then use the same
 * descriptor and need a Connect that returned kOk. fd_ is -1 whenever no socket is held, so Close
 * may be repeated.
 */
#include "mail/Socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

struct AddrInfoFree {
  void operator()(struct addrinfo* info) const { freeaddrinfo(info); }
};

void SetTimeout(int fd, int option, int ms) {
  // 1500 ms becomes 1 s and 500000 us. A value of 0 would switch the time-out off, not make it
  // immediate.
  struct timeval tv {};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

Socket::Result Socket::Connect(const std::string& host, int port, int connect_timeout_ms,
                               int io_timeout_ms) {
  Close();
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  std::string service = std::to_string(port & 0xFFFF);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
    return Result::kNotResolved;
  std::unique_ptr<struct addrinfo, AddrInfoFree> addresses(found);
  bool made_socket = false;
  for (struct addrinfo* address = found; address != nullptr; address = address->ai_next) {
    fd_ = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd_ < 0) continue;
    made_socket = true;
    if (ConnectOne(*address, connect_timeout_ms)) {
      SetTimeout(fd_, SO_RCVTIMEO, io_timeout_ms);
      SetTimeout(fd_, SO_SNDTIMEO, io_timeout_ms);
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Result::kOk;
    }
    // The failed socket goes before the next address is tried, so no descriptor leaks and fd_ is
    // -1 if none connects.
    Close();
  }
  return made_socket ? Result::kNotConnected : Result::kNoSocket;
}

bool Socket::ConnectOne(const struct addrinfo& address, int connect_timeout_ms) {
  // Non-blocking mode lets poll bound the connect. The old flags return on success, because on a
  // non-blocking socket Send and Receive would fail at once instead of waiting.
  int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd_, address.ai_addr, address.ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) return false;
  if (rc != 0) {
    struct pollfd waiter {
      fd_, POLLOUT, 0
    };
    int ready;
    do {
      ready = poll(&waiter, 1, connect_timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // poll also reports a refused connection as ready, so only an SO_ERROR of 0 proves success.
    int error = 0;
    socklen_t length = sizeof error;
    if (ready <= 0 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return false;
  }
  fcntl(fd_, F_SETFL, flags);
  return true;
}

void Socket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

long Socket::Send(const char* data, size_t size) {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
    // process.
    n = send(fd_, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

long Socket::Receive(char* data, size_t capacity) {
  ssize_t n;
  do {
    n = recv(fd_, data, capacity, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}
