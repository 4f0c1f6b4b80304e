/*
 * Finds the running test servers through the folder an environment variable names. Load reads
 * their ports from a key=value file there and points TLS at the test CA, so it must succeed before
 * the ports are used; User picks a separate range of users for each kind of run.
 */
#include "support/DovecotServer.h"

#include <cstdlib>
#include <fstream>

std::string DovecotServer::User(int n) {
  // Encrypted wins when both variables are set. With kVariantUsers at 200, User(5) is user5, or
  // user205 when encrypted, or user405 with changes.
  const int shift = std::getenv("VELQUOR_TEST_ENCRYPTED") != nullptr ? kVariantUsers
                    : std::getenv("VELQUOR_TEST_CHANGES") != nullptr ? 2 * kVariantUsers
                                                                     : 0;
  return "user" + std::to_string(n + shift) + "@example.com";
}

bool DovecotServer::Load(std::string& error) {
  const char* folder = std::getenv("VELQUOR_TEST_DOVECOT");
  if (folder == nullptr) {
    error = "VELQUOR_TEST_DOVECOT is not set: run the test through ctest";
    return false;
  }
  dir = folder;
  std::ifstream ports(dir + "/ports");
  std::string line;
  while (std::getline(ports, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    int port = std::atoi(line.c_str() + equals + 1);
    std::string key = line.substr(0, equals);
    if (key == "plain") plain_port = port;
    if (key == "starttls") starttls_port = port;
    if (key == "tls") tls_port = port;
    if (key == "basic") basic_port = port;
    if (key == "oauth") oauth_port = port;
    if (key == "capped") capped_port = port;
    if (key == "gmail") gmail_port = port;
  }
  // In a new object a missing file, key or number leaves a port at 0 and ends here.
  if (plain_port == 0 || starttls_port == 0 || tls_port == 0 || basic_port == 0 ||
      oauth_port == 0 || capped_port == 0 || gmail_port == 0) {
    error = "no running Dovecot fixture in " + dir;
    return false;
  }
  TrustCa(ca_file());
  return true;
}

void DovecotServer::TrustCa(const std::string& file) const {
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  setenv("SSL_CERT_DIR", (dir + "/no-cert-dir").c_str(), 1);
}
