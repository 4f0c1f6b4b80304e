#pragma once

#include <string>

#include "mail/TlsSession.h"
#include "mail/Transport.h"

// A TCP connection to the mail server, optionally in TLS. The socket is non-blocking: every wait
// is a poll() in slices, so a deadline or a stop ends it even while a peer trickles bytes.
class NetTransport : public Transport {
 public:
  NetTransport() = default;
  NetTransport(const NetTransport&) = delete;
  NetTransport& operator=(const NetTransport&) = delete;
  ~NetTransport() override { Close(); }

  // Tries every address the name resolves to until one connects within `limit`.
  bool Connect(const std::string& host, int port, const WaitLimit& limit);

  bool SendAll(const char* data, size_t size, const WaitLimit& limit) override;
  long Receive(char* data, size_t capacity, const WaitLimit& limit) override;
  bool WaitReadable(int ms, int wake) override;
  bool StartTls(const std::string& host, const WaitLimit& limit) override;
  bool IsTls() const override { return tls_.IsOpen(); }
  void Close() override;

 private:
  bool ConnectOne(const struct addrinfo& address, const WaitLimit& limit);
  // Waits for `events` on the socket; false (with the error set) when the limit ends it.
  bool Wait(short events, const WaitLimit& limit);
  // Tells the link meter the sent bytes the peer has taken since the last call.
  void MeterSent();

  int fd_ = -1;
  uint64_t handed_ = 0;   // bytes given to the socket
  uint64_t metered_ = 0;  // of those, told to the link meter as taken
  TlsSession tls_;
};
