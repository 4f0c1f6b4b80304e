#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/Socket.h"
#include "mail/TlsSession.h"

// The byte pipe under the IMAP session: one TCP connection, optionally in TLS, with a blocking
// send of a whole buffer, a receive, and a line reader that keeps unread bytes between calls.
class MailConnection {
 public:
  MailConnection() = default;
  MailConnection(const MailConnection&) = delete;
  MailConnection& operator=(const MailConnection&) = delete;
  ~MailConnection() { Close(); }

  bool Connect(const std::string& host, int port, bool use_tls);
  // Upgrades the open plain connection to TLS (STARTTLS), with the same certificate checks.
  bool StartTls();
  bool Send(const char* data, size_t size);
  bool Send(const std::string& text) { return Send(text.data(), text.size()); }
  long Receive(char* data, size_t capacity);
  // The next line with its LF (and CR); -1 when the connection fails before a whole line came.
  long ReadLine(std::string& line);
  // The same without a copy: the view stays valid until the next read or close.
  long ReadLineView(std::string_view& line);
  void Close();
  bool IsConnected() const { return connected_; }
  bool IsTls() const { return tls_.IsOpen(); }

  const std::string& host() const { return host_; }
  // Bytes received since the object was made, over every connection it had.
  unsigned long long bytes_received() const { return bytes_received_; }
  const std::string& last_error() const { return last_error_; }

  // Time-outs: for connecting, and for every single read or write after that.
  int connect_timeout_ms = 30000;
  int io_timeout_ms = 120000;

  static constexpr size_t kReceiveBlock = 65536;
  static constexpr size_t kCompactAbove = 8192;
  // A longer line is treated as a broken peer rather than buffered without end.
  static constexpr size_t kMaxLine = 64u << 20;

 private:
  std::string host_;
  int port_ = 0;
  bool use_tls_ = false;
  std::string last_error_;
  std::string buffer_;
  size_t read_pos_ = 0;
  std::vector<char> scratch_ = std::vector<char>(kReceiveBlock);
  bool connected_ = false;
  unsigned long long bytes_received_ = 0;
  Socket socket_;
  TlsSession tls_;
};
