/*
 * Runs a TLS client session over a connected descriptor that it never closes. Handshake must
 * succeed before Send or Receive; all three pass their OpenSSL call to Drive, which repeats it for
 * as long as the waiter grants time. Handshake turns a failure into error_ and detail_, while Send
 * and Receive report theirs by the return value alone.
 */
#include "mail/TlsSession.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

namespace {

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

// Returns the call's positive result, 0 when the peer ended the session properly, and -1 for other
// failures; waited_out_ tells a refused wait from the rest of the -1 cases.
template <class Call>
int TlsSession::Drive(const Call& call, const Waiter& wait) {
  waited_out_ = false;
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so an old entry left there could make
    // a mere wish to wait look like a failure.
    ERR_clear_error();
    int rc = call();
    if (rc > 0) return rc;
    int why = SSL_get_error(ssl_.get(), rc);
    short events = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return why == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    if (!wait(events)) {
      waited_out_ = true;
      return -1;
    }
  }
}

// A plain server greets first; the library reads "* OK" as a record with a wrong version.
void TlsSession::Classify(long verify) {
  unsigned long code = ERR_peek_error();
  char text[256] = "handshake failed";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  // The certificate's verdict goes before the library's error code, because a handshake that
  // completed with a bad certificate may leave no code at all.
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    error_ = NetError::kCertWrongHost;
    detail_ = X509_verify_cert_error_string(verify);
  } else if (verify != X509_V_OK) {
    error_ = NetError::kCertUntrusted;
    detail_ = X509_verify_cert_error_string(verify);
  } else if (ERR_GET_REASON(code) == SSL_R_WRONG_VERSION_NUMBER ||
             ERR_GET_REASON(code) == SSL_R_PACKET_LENGTH_TOO_LONG) {
    error_ = NetError::kTlsOnPlainPort;
    detail_ = text;
  } else {
    error_ = NetError::kTlsFailed;
    detail_ = text;
  }
}

bool TlsSession::Handshake(int fd, const std::string& host, const Waiter& wait) {
  Close();
  error_ = NetError::kNone;
  context_.reset(SSL_CTX_new(TLS_client_method()));
  if (context_) ssl_.reset(SSL_new(context_.get()));
  if (!ssl_) {
    error_ = NetError::kTlsFailed;
    detail_ = "no TLS context";
    Close();
    return false;
  }
  SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(context_.get());
  // A write that must wait is retried with the same bytes from a buffer that may have moved.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The certificate must name the host: DNS names, or the address itself for an IP.
  bool named = IsIpAddress(host)
                   ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) == 1
                   : SSL_set1_host(ssl_.get(), host.c_str()) == 1 &&
                         SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1;
  int rc = named && SSL_set_fd(ssl_.get(), fd) == 1
               ? Drive([this] { return SSL_connect(ssl_.get()); }, wait)
               : -1;
  long verify = SSL_get_verify_result(ssl_.get());
  if (rc == 1 && verify == X509_V_OK) return true;
  // The time-out is asked about first: it too arrives as -1, and Classify would call it a plain
  // TLS failure.
  if (waited_out_) {
    error_ = NetError::kTimedOut;
    detail_ = "TLS handshake did not finish in time";
  } else if (rc == 0) {
    error_ = NetError::kTlsFailed;
    detail_ = "the server closed the connection during the TLS handshake";
  } else {
    Classify(verify);
  }
  Close();
  return false;
}

void TlsSession::Close() {
  ssl_.reset();
  context_.reset();
}

long TlsSession::Send(const char* data, size_t size, const Waiter& wait) {
  // OpenSSL takes an int length, so one call moves at most 1 GiB; the caller goes on from the
  // returned count.
  int chunk = static_cast<int>(size > (1u << 30) ? (1u << 30) : size);
  return Drive([&] { return SSL_write(ssl_.get(), data, chunk); }, wait);
}

long TlsSession::Receive(char* data, size_t capacity, const Waiter& wait) {
  int chunk = static_cast<int>(capacity > (1u << 30) ? (1u << 30) : capacity);
  return Drive([&] { return SSL_read(ssl_.get(), data, chunk); }, wait);
}
