/*
 * Names the sign-in methods and builds and reads their SASL messages, without state or network
 * access. A table ties each method to its setting name and its mechanism. A session sends
 * InitialResponse first; if a token is refused with a challenge, ChallengeReason makes it readable
 * and ErrorReply gives the answer that lets the server finish.
 */
#include "mail/SaslSignIn.h"

#include <nlohmann/json.hpp>

#include "app/Base64.h"

namespace {

struct Named {
  SaslSignIn::Method method;
  const char* name;
  const char* mechanism;
};

// The first row is also the fallback of Find. LOGIN is no SASL mechanism here, hence its empty
// name.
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

}  // namespace

// The match is exact, case included; method is left untouched on false.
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
      // The literal is split after \x01 because a hex escape takes every hex digit that follows,
      // and the a of auth is one.
      return Base64::Encode("user=" + user + "\x01" + "auth=Bearer " + secret + "\x01\x01");
    case Method::kOauthBearer:
      return Base64::Encode("n,a=" + user + ",\x01" + "host=" + host + "\x01" + "port=" +
                            std::to_string(port) + "\x01" + "auth=Bearer " + secret + "\x01\x01");
    case Method::kPassword:
    case Method::kPlain:
    case Method::kLogin:
      break;
  }
  // PLAIN is an empty authorization identity, NUL, user, NUL, password. The NULs are built by
  // count, as a "\0" literal would append nothing.
  return Base64::Encode(std::string(1, '\0') + user + std::string(1, '\0') + secret);
}

// XOAUTH2 wants an empty line; OAUTHBEARER a single %x01 (RFC 7628 3.2.3).
std::string SaslSignIn::ErrorReply(Method method) {
  return method == Method::kOauthBearer ? Base64::Encode("\x01") : "";
}

// A challenge of {"status":"400","schemes":"Bearer"} gives "status 400, schemes Bearer"; members
// that are not strings are passed over.
std::string SaslSignIn::ChallengeReason(const std::string& challenge) {
  std::string text;
  if (!Base64::DecodeStrict(challenge, text)) return "";
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return "";
  std::string reason;
  for (const char* key : {"status", "schemes", "scope"}) {
    const auto member = json.find(key);
    if (member == json.end() || !member->is_string()) continue;
    const std::string& value = member->get_ref<const std::string&>();
    if (!value.empty()) reason += (reason.empty() ? "" : ", ") + std::string(key) + " " + value;
  }
  // The text comes from the server, so line breaks and other control characters become spaces.
  for (char& c : reason)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return reason;
}
