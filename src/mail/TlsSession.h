#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

// A TLS client session on a connected socket: certificate chain checked against the default
// trust store (SSL_CERT_FILE / SSL_CERT_DIR), host name checked, SNI sent.
class TlsSession {
 public:
  // False when the handshake fails or the peer's certificate is not trusted for `host`.
  bool Handshake(int fd, const std::string& host);
  void Close();
  bool IsOpen() const { return ssl_ != nullptr; }

  long Send(const char* data, size_t size);
  long Receive(char* data, size_t capacity);
  // Why the last handshake failed, for the log.
  const std::string& error() const { return error_; }

 private:
  struct ContextFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct SessionFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, SessionFree> ssl_;
  std::string error_;
};
