/*
 * Carries bytes over a non-blocking TCP socket, in plain or, after StartTls, through tls_. Connect
 * keeps the first address that connects; SendAll and Receive then try the plain socket first and
 * call Wait when it is not ready, while the TLS session reaches the same Wait through a callback.
 * A deadline therefore ends a transfer in Wait, which leaves the reason in error_. MeterSent runs
 * along the way and reports sent bytes once they have left the socket's queue.
 */
#include "mail/NetTransport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "mail/LinkMeter.h"

namespace {

struct AddrInfoFree {
  void operator()(struct addrinfo* info) const { freeaddrinfo(info); }
};

// TLS writes go through write(), which raises SIGPIPE when the server has gone: that must end
// a transfer, never the process. A handler the program installed itself is left alone.
void IgnoreBrokenPipes() {
  static std::once_flag once;
  // The signal's disposition belongs to the whole process, so one check serves every connection.
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      signal(SIGPIPE, SIG_IGN);
  });
}

NetError ConnectErrorOf(int error) {
  switch (error) {
    case ECONNREFUSED:
      return NetError::kRefused;
    case ETIMEDOUT:
      return NetError::kTimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return NetError::kUnreachable;
    default:
      return NetError::kIo;
  }
}

}  // namespace

bool NetTransport::Connect(const std::string& host, int port, const WaitLimit& limit) {
  Close();
  IgnoreBrokenPipes();
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  std::string service = std::to_string(port & 0xFFFF);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    SetError(NetError::kHostNotFound, gai_strerror(rc));
    return false;
  }
  // Frees the whole list on each way out; the loop below only borrows its entries.
  std::unique_ptr<struct addrinfo, AddrInfoFree> addresses(found);
  SetError(NetError::kIo, "no socket");
  for (struct addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (ConnectOne(*address, limit)) return true;
    Close();
    // Only a stop ends the search early. After any other failure the next address is tried under
    // the same limit, and the error left at the end is that of the last address.
    if (error_ == NetError::kCancelled) break;
  }
  return false;
}

bool NetTransport::ConnectOne(const struct addrinfo& address, const WaitLimit& limit) {
  // Non-blocking from the start, so connect() returns at once with EINPROGRESS and the waiting is
  // done in Wait, where the limit counts.
  fd_ = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
               address.ai_protocol);
  if (fd_ < 0) {
    SetError(NetError::kIo, strerror(errno));
    return false;
  }
  if (connect(fd_, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      SetError(ConnectErrorOf(errno), strerror(errno));
      return false;
    }
    if (!Wait(POLLOUT, limit)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // Writable means only that the attempt is over, not that it succeeded; SO_ERROR holds its
    // outcome.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      SetError(ConnectErrorOf(error), strerror(error));
      return false;
    }
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Clears what an earlier, failed address left behind.
  SetError(NetError::kNone, "");
  return true;
}

// Counts as taken what was handed over less what the socket still queues. With handed_ 10000, 3000
// queued and metered_ 5000, 7000 are taken and 2000 are reported. When the queue cannot be read,
// nothing is reported and a later call catches up.
void NetTransport::MeterSent() {
  int queued = 0;
  if (fd_ < 0 || ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return;
  // During a TLS handshake the queue can hold bytes that handed_ never counted; the comparison
  // keeps the unsigned subtraction from wrapping round.
  const uint64_t taken = handed_ > static_cast<uint64_t>(queued) ? handed_ - queued : 0;
  if (taken <= metered_) return;
  LinkMeter::Sent(taken - metered_);
  metered_ = taken;
}

bool NetTransport::Wait(short events, const WaitLimit& limit) {
  for (;;) {
    MeterSent();
    // Checked before each poll, so a limit already over ends the wait without blocking. A slice
    // that runs out, or a signal (EINTR), comes back here.
    if (limit.Cancelled() || limit.Expired()) {
      SetError(LimitError(limit), "wait ended by its limit");
      return false;
    }
    struct pollfd waiter {
      fd_, events, 0
    };
    int ready = poll(&waiter, 1, limit.SliceMs());
    // Also true for a hang-up or a socket error: the caller's next read or write then finds out
    // which.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      SetError(NetError::kIo, strerror(errno));
      return false;
    }
  }
}

bool NetTransport::SendAll(const char* data, size_t size, const WaitLimit& limit) {
  auto wait = [&](short events) { return Wait(events, limit); };
  while (size > 0) {
    if (fd_ < 0) {
      SetError(NetError::kClosed, "not connected");
      return false;
    }
    long n;
    if (tls_.IsOpen()) {
      // Cleared so that, after a failure, a reason set by Wait can be told from none at all; only
      // in the latter case is the general one filled in.
      error_ = NetError::kNone;
      n = tls_.Send(data, size, wait);
      if (n <= 0 && error_ == NetError::kNone) SetError(NetError::kIo, "TLS write failed");
    } else {
      n = send(fd_, data, size, MSG_NOSIGNAL);
      // The socket's buffer is full or a signal came: nothing was sent, so the same bytes are
      // tried again.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!Wait(POLLOUT, limit)) return false;
        continue;
      }
      if (n < 0)
        SetError(errno == EPIPE || errno == ECONNRESET ? NetError::kClosed : NetError::kIo,
                 strerror(errno));
    }
    if (n <= 0) return false;
    handed_ += static_cast<uint64_t>(n);
    MeterSent();
    // A socket that takes bytes readily never reaches Wait, so a stop is looked for after each
    // piece too. False does not mean that nothing was sent.
    if (limit.Cancelled()) {
      SetError(NetError::kCancelled, "stopped");
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

long NetTransport::Receive(char* data, size_t capacity, const WaitLimit& limit) {
  if (fd_ < 0) {
    SetError(NetError::kClosed, "not connected");
    return -1;
  }
  if (tls_.IsOpen()) {
    error_ = NetError::kNone;
    long n = tls_.Receive(data, capacity, [&](short events) { return Wait(events, limit); });
    if (n > 0) LinkMeter::Received(static_cast<uint64_t>(n));
    if (n == 0) SetError(NetError::kClosed, "the server closed the TLS session");
    if (n < 0 && error_ == NetError::kNone) SetError(NetError::kIo, "TLS read failed");
    return n;
  }
  for (;;) {
    ssize_t n = recv(fd_, data, capacity, 0);
    if (n > 0) {
      LinkMeter::Received(static_cast<uint64_t>(n));
      MeterSent();  // an answer says what was sent arrived
      return n;
    }
    if (n == 0) {
      SetError(NetError::kClosed, "the server closed the connection");
      return 0;
    }
    if (errno != EAGAIN && errno != EINTR) {
      SetError(errno == ECONNRESET ? NetError::kClosed : NetError::kIo, strerror(errno));
      return -1;
    }
    if (!Wait(POLLIN, limit)) return -1;
  }
}

bool NetTransport::WaitReadable(int ms, int wake) {
  if (fd_ < 0) return false;
  // Bytes already decrypted lie in the TLS library, where poll() on the socket would not see them.
  if (tls_.HasPending()) return true;
  // Without a wake descriptor only the first entry is polled, and the second keeps its zero
  // revents.
  struct pollfd waiters[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
  if (poll(waiters, wake >= 0 ? 2 : 1, ms) <= 0) return false;
  uint64_t signals = 0;
  // Taken, so that the next wait waits again (non-blocking: nothing to take is no error).
  if ((waiters[1].revents & POLLIN) != 0 && read(wake, &signals, sizeof signals) < 0) signals = 0;
  // A hang-up or error counts as readable, so that the caller's Receive meets it. A wake signal
  // alone gives false.
  return (waiters[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool NetTransport::StartTls(const std::string& host, const WaitLimit& limit) {
  if (fd_ < 0) return false;
  error_ = NetError::kNone;
  if (tls_.Handshake(fd_, host, [&](short events) { return Wait(events, limit); })) return true;
  // A time-out or stop recorded by Wait stands; any other failure takes the TLS session's own,
  // more exact reason.
  if (error_ != NetError::kTimedOut && error_ != NetError::kCancelled)
    SetError(tls_.error(), tls_.detail());
  return false;
}

void NetTransport::Close() {
  // The session works on the socket, so it is closed first. Setting fd_ to -1 afterwards makes a
  // repeated Close harmless: the number may belong to another file by then.
  tls_.Close();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}
