#include "mail/TlsSession.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace {

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "handshake failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

bool TlsSession::Handshake(int fd, const std::string& host) {
  Close();
  context_.reset(SSL_CTX_new(TLS_client_method()));
  if (!context_) return false;
  SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(context_.get());
  ssl_.reset(SSL_new(context_.get()));
  if (!ssl_) {
    Close();
    return false;
  }
  SSL_set_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
  // The certificate must name the host: DNS names, or the address itself for an IP.
  bool named = IsIpAddress(host)
                   ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) == 1
                   : SSL_set1_host(ssl_.get(), host.c_str()) == 1 &&
                         SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1;
  if (!named || SSL_set_fd(ssl_.get(), fd) != 1 || SSL_connect(ssl_.get()) != 1 ||
      SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
    long verify = ssl_ ? SSL_get_verify_result(ssl_.get()) : X509_V_OK;
    error_ = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : OpenSslError();
    Close();
    return false;
  }
  return true;
}

void TlsSession::Close() {
  ssl_.reset();
  context_.reset();
}

long TlsSession::Send(const char* data, size_t size) {
  return SSL_write(ssl_.get(), data, static_cast<int>(size));
}

long TlsSession::Receive(char* data, size_t capacity) {
  return SSL_read(ssl_.get(), data, static_cast<int>(capacity));
}
