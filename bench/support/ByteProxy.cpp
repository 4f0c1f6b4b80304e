/*
 * Relays loopback TCP connections to a target port and counts the traffic on the way. One thread
 * accepts clients and gives each its own relay thread, which owns both sockets and closes them
 * when either side ends. The counters are atomics shared by all relays, so they can be read or
 * reset while traffic flows. The destructor stops the acceptor before it joins the relays.
 */
#include "support/ByteProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace {

int Listen(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // With sin_port left at 0 the kernel picks a free port, which getsockname then reads back for
  // the caller.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0)
    return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole process.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ByteProxy::ByteProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = Listen(port_);
  acceptor_ = std::thread([this] { Accept(); });
}

ByteProxy::~ByteProxy() {
  running_ = false;
  // Wakes the acceptor blocked in accept4, which would otherwise not notice that running_ changed.
  // Once it is joined, relays_ can no longer grow.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::lock_guard<std::mutex> guard(lock_);
  for (std::thread& relay : relays_) relay.join();
}

void ByteProxy::Reset() {
  // Open connections stay up, so connections_ then counts only later ones.
  up_ = down_ = commands_ = connections_ = 0;
}

void ByteProxy::Accept() {
  while (running_) {
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = ConnectTo(target_port_);
    if (server < 0) {
      close(client);
      continue;
    }
    ++connections_;
    std::lock_guard<std::mutex> guard(lock_);
    relays_.emplace_back([this, client, server] { Relay(client, server); });
  }
}

// Client lines are gathered only to count the tagged ones; literals pass as data lines.
void ByteProxy::CountCommands(const char* data, size_t size, std::string& line) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') {
      // Only the start of a line matters for the tag, so 16 bytes bound the memory. `line`
      // outlives the call, so a command split over two reads still counts once.
      if (line.size() < 16) line.push_back(data[i]);
      continue;
    }
    size_t digits = 1;
    while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    // For "A12 NOOP", digits stops at 3, where the space is, and the line counts; "A NOOP" leaves
    // it at 1 and does not.
    if (line.size() > 2 && line[0] == 'A' && digits > 1 && digits < line.size() &&
        line[digits] == ' ')
      ++commands_;
    line.clear();
  }
}

void ByteProxy::Relay(int client, int server) {
  char buffer[65536];
  std::string line;
  struct pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (running_) {
    // The 200 ms timeout lets a quiet relay see running_ turn false.
    if (poll(fds, 2, 200) <= 0) continue;
    bool open = true;
    for (int side = 0; side < 2 && open; ++side) {
      if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = recv(fds[side].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      if (side == 0) {
        up_ += static_cast<unsigned long long>(n);
        CountCommands(buffer, static_cast<size_t>(n), line);
      } else {
        down_ += static_cast<unsigned long long>(n);
      }
      open = SendAll(fds[1 - side].fd, buffer, static_cast<size_t>(n));
    }
    if (!open) break;
  }
  close(client);
  close(server);
}
