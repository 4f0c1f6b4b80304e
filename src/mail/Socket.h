#pragma once

#include <string>

// An owned TCP socket. Connects with a time-out and keeps every later read and write under an
// inactivity time-out, so a silent peer can never block its thread for ever.
class Socket {
 public:
  enum class Result { kOk, kNotResolved, kNoSocket, kNotConnected };

  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  // Tries every address the name resolves to, in order, until one connects.
  Result Connect(const std::string& host, int port, int connect_timeout_ms, int io_timeout_ms);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // One send or receive; <= 0 is a failure (also a time-out).
  long Send(const char* data, size_t size);
  long Receive(char* data, size_t capacity);

 private:
  bool ConnectOne(const struct addrinfo& address, int connect_timeout_ms);

  int fd_ = -1;
};
