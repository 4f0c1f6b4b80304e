#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "mail/NetError.h"

// When a wait must end: at its deadline, or within one slice after `running` is cleared.
struct WaitLimit {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* running = nullptr;

  static WaitLimit After(long long ms, const std::atomic<bool>* running);
  bool Expired() const { return std::chrono::steady_clock::now() >= deadline; }
  bool Cancelled() const { return running != nullptr && !running->load(); }
  // How long one blocking wait may last before the limit is looked at again.
  int SliceMs() const;

  static constexpr int kSliceMs = 200;
};

// The byte pipe under an IMAP session: a TCP connection (NetTransport), optionally in TLS, or
// an in-memory pair for tests (MemoryTransport). Every wait honours the caller's WaitLimit.
class Transport {
 public:
  virtual ~Transport() = default;

  // Sends every byte or fails.
  virtual bool SendAll(const char* data, size_t size, const WaitLimit& limit) = 0;
  // At least one byte (> 0), or <= 0 with error() set.
  virtual long Receive(char* data, size_t capacity, const WaitLimit& limit) = 0;
  // True as soon as bytes can be read; false after `ms` without any, or as soon as `wake` (an
  // eventfd, -1: none) is signalled, which the wait takes.
  virtual bool WaitReadable(int ms, int wake) = 0;
  virtual bool StartTls(const std::string& host, const WaitLimit& limit) = 0;
  virtual bool IsTls() const = 0;
  virtual void Close() = 0;

  NetError error() const { return error_; }
  // Words for the log: the system's or the TLS library's text.
  const std::string& detail() const { return detail_; }

 protected:
  void SetError(NetError error, std::string detail) {
    error_ = error;
    detail_ = std::move(detail);
  }
  // Why a wait ended without bytes: the limit's deadline or its stop flag.
  NetError LimitError(const WaitLimit& limit) const {
    return limit.Cancelled() ? NetError::kCancelled : NetError::kTimedOut;
  }

  NetError error_ = NetError::kNone;
  std::string detail_;
};

// Opens the pipe a session connects over, in place of a TCP connection to `host`:`port` (an
// in-memory pair whose other end a test plays). Null when there is none: the connection is
// refused.
using TransportFactory =
    std::function<std::unique_ptr<Transport>(const std::string& host, int port)>;
