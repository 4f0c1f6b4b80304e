#include "mail/SaslSignIn.h"

#include <openssl/evp.h>

#include <cctype>
#include <vector>

namespace {

struct Named {
  SaslSignIn::Method method;
  const char* name;
  const char* mechanism;
};

constexpr Named kMethods[] = {
    {SaslSignIn::Method::kPassword, "password", "PLAIN"},
    {SaslSignIn::Method::kPlain, "plain", "PLAIN"},
    {SaslSignIn::Method::kLogin, "login", ""},
    {SaslSignIn::Method::kXoauth2, "xoauth2", "XOAUTH2"},
    {SaslSignIn::Method::kOauthBearer, "oauthbearer", "OAUTHBEARER"},
};

const Named& Find(SaslSignIn::Method method) {
  for (const Named& named : kMethods)
    if (named.method == method) return named;
  return kMethods[0];
}

// The string value of "key" in a flat JSON object; "" when it is not there.
std::string JsonString(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  size_t open = json.find_first_not_of(" \t\r\n:", at + key.size() + 2);
  if (open == std::string::npos || json[open] != '"') return "";
  std::string value;
  for (size_t i = open + 1; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) ++i;
    value += json[i];
  }
  return value;
}

}  // namespace

bool SaslSignIn::Parse(const std::string& name, Method& method) {
  for (const Named& named : kMethods) {
    if (name != named.name) continue;
    method = named.method;
    return true;
  }
  return false;
}

const char* SaslSignIn::Name(Method method) { return Find(method).name; }

const char* SaslSignIn::Mechanism(Method method) { return Find(method).mechanism; }

std::string SaslSignIn::InitialResponse(Method method, const std::string& user,
                                        const std::string& secret, const std::string& host,
                                        int port) {
  switch (method) {
    case Method::kXoauth2:
      return Base64("user=" + user + "\x01" + "auth=Bearer " + secret + "\x01\x01");
    case Method::kOauthBearer:
      return Base64("n,a=" + user + ",\x01" + "host=" + host + "\x01" +
                    "port=" + std::to_string(port) + "\x01" + "auth=Bearer " + secret + "\x01\x01");
    case Method::kPassword:
    case Method::kPlain:
    case Method::kLogin:
      break;
  }
  return Base64(std::string(1, '\0') + user + std::string(1, '\0') + secret);
}

// XOAUTH2 wants an empty line; OAUTHBEARER a single %x01 (RFC 7628 3.2.3).
std::string SaslSignIn::ErrorReply(Method method) {
  return method == Method::kOauthBearer ? Base64("\x01") : "";
}

std::string SaslSignIn::ChallengeReason(const std::string& challenge) {
  std::string json;
  if (!FromBase64(challenge, json)) return "";
  std::string reason;
  for (const char* key : {"status", "schemes", "scope"}) {
    const std::string value = JsonString(json, key);
    if (!value.empty()) reason += (reason.empty() ? "" : ", ") + std::string(key) + " " + value;
  }
  for (char& c : reason)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return reason;
}

std::string SaslSignIn::Base64(const std::string& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

bool SaslSignIn::FromBase64(const std::string& text, std::string& bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
      return false;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t length = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --length;  // padding
  bytes.assign(reinterpret_cast<const char*>(out.data()), length);
  return true;
}
