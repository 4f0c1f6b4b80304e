#pragma once

#include <sys/eventfd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/FileDescriptor.h"
#include "mail/Transport.h"

// The buffered reader and writer over a Transport: whole sends, lines, and byte counts (for
// literals). Every wait ends at the deadline set by Arm() or once `running` is cleared; the
// first failure closes the connection and keeps its cause in error().
class MailConnection {
 public:
  using Sink = std::function<bool(std::string_view)>;

  MailConnection() = default;
  MailConnection(const MailConnection&) = delete;
  MailConnection& operator=(const MailConnection&) = delete;
  ~MailConnection() { Close(); }

  // A TCP connection (in TLS when `use_tls`), armed with io_timeout_ms for what follows.
  bool Connect(const std::string& host, int port, bool use_tls);
  // Takes a transport that is already connected (an in-memory pipe in tests).
  void Attach(std::unique_ptr<Transport> transport, const std::string& host);
  // Upgrades the open plain connection to TLS (STARTTLS), with the same certificate checks.
  bool StartTls();
  bool Send(const char* data, size_t size);
  bool Send(const std::string& text) { return Send(text.data(), text.size()); }
  // The next line with its LF (and CR); -1 when the connection fails before a whole line came.
  long ReadLine(std::string& line);
  // The same without a copy: the view stays valid until the next read or close.
  long ReadLineView(std::string_view& line);
  // Exactly `count` bytes, handed to `sink` in pieces as they come; false when the connection
  // fails or `sink` says false (which leaves the rest unread: the connection is closed).
  bool ReadExact(unsigned long long count, const Sink& sink);
  // True when a read would find bytes at once or within `ms`; false early once Interrupt is
  // called (from any thread).
  bool WaitReadable(int ms);
  // Ends the current (or next) WaitReadable without bytes.
  void Interrupt();
  void Close();
  bool IsConnected() const { return connected_; }
  bool IsTls() const { return transport_ && transport_->IsTls(); }

  // The whole of the next exchange must end within `ms` from now.
  void Arm(long long ms) { limit_ = WaitLimit::After(ms, running); }

  const std::string& host() const { return host_; }
  // Bytes received since the object was made, over every connection it had.
  unsigned long long bytes_received() const { return bytes_received_; }
  NetError error() const { return error_; }
  const std::string& last_error() const { return last_error_; }

  // A wait also ends soon after this flag (when set) turns false.
  const std::atomic<bool>* running = nullptr;
  // When set, Connect takes its pipe from here instead of the network.
  TransportFactory factory;
  // Time-outs: for connecting, and the default deadline of an exchange.
  int connect_timeout_ms = 30000;
  int io_timeout_ms = 60000;

  static constexpr size_t kReceiveBlock = 65536;
  static constexpr size_t kCompactAbove = 8192;
  // A longer line is treated as a broken peer rather than buffered without end.
  static constexpr size_t kMaxLine = 1u << 20;

 private:
  bool Fill();
  void Fail(NetError error, const std::string& detail);

  std::string host_;
  std::unique_ptr<Transport> transport_;
  WaitLimit limit_;
  NetError error_ = NetError::kNone;
  std::string last_error_;
  std::string buffer_;
  size_t read_pos_ = 0;
  std::vector<char> scratch_ = std::vector<char>(kReceiveBlock);
  bool connected_ = false;
  unsigned long long bytes_received_ = 0;
  // Signalled by Interrupt; kept across connections, so another thread may always reach it.
  FileDescriptor wake_{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};
