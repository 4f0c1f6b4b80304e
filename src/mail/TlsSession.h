#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>

#include "mail/NetError.h"

// A TLS client session on a connected non-blocking socket: certificate chain checked against the
// default trust store (SSL_CERT_FILE / SSL_CERT_DIR), host name checked, SNI sent. Whenever the
// library must wait for the socket it asks `Waiter` (POLLIN or POLLOUT), which says false when
// the caller's time is up.
class TlsSession {
 public:
  using Waiter = std::function<bool(short events)>;

  // False when the handshake fails; error() names why.
  bool Handshake(int fd, const std::string& host, const Waiter& wait);
  void Close();
  bool IsOpen() const { return ssl_ != nullptr; }
  // Bytes already decrypted and waiting to be read.
  bool HasPending() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }

  // > 0 bytes moved; <= 0 failure (0: the peer closed the session).
  long Send(const char* data, size_t size, const Waiter& wait);
  long Receive(char* data, size_t capacity, const Waiter& wait);

  NetError error() const { return error_; }
  const std::string& detail() const { return detail_; }

 private:
  // Runs one library call until it completes or fails; waits while it wants the socket.
  template <class Call>
  int Drive(const Call& call, const Waiter& wait);
  void Classify(long verify);

  struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct SessionFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, SessionFree> ssl_;
  NetError error_ = NetError::kNone;
  std::string detail_;
  bool waited_out_ = false;
};
