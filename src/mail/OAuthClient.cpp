/*
 * Builds the browser's sign-in address and sends the token requests of an OAuth2 client. In the
 * browser flow MakePkce comes first, its challenge goes into AuthorizeUrl, and its verifier later
 * goes with the code into ExchangeCode. In the device flow StartDevice yields the code that
 * PollDevice repeats. Refresh, exchange and poll differ only in their form fields and share Ask,
 * which adds the client's identity and sorts the answer into a TokenReply. The object keeps
 * nothing between calls but the provider's settings.
 */
#include "mail/OAuthClient.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/Base64.h"

namespace {

std::string Base64Url(const unsigned char* bytes, size_t size) {
  return Base64::EncodeUrl(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

// A missing member and one of another type both read as "", so callers need only one test.
std::string Text(const nlohmann::json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

// Both 3600 and "3600" give 3600. Text that does not start with a number, or one too large for
// long, makes stol throw and ends in the fallback.
long Number(const nlohmann::json& object, const char* name, long fallback) {
  const auto member = object.find(name);
  if (member == object.end()) return fallback;
  if (member->is_number_integer()) return member->get<long>();
  // Some endpoints write their numbers as strings.
  if (member->is_string()) {
    try {
      return std::stol(member->get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// The JSON object of an answer; a discarded (empty) one for anything else.
nlohmann::json Parse(const std::string& body) {
  // The last argument turns exceptions off: a body that is not JSON, such as an HTML error page,
  // comes back discarded and fails is_object.
  nlohmann::json object = nlohmann::json::parse(body, nullptr, false);
  return object.is_object() ? object : nlohmann::json::object();
}

}  // namespace

// Gives "" when the random source fails.
std::string OAuthClient::RandomText(size_t bytes) {
  std::string random(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(bytes)) != 1)
    return "";
  return Base64Url(reinterpret_cast<const unsigned char*>(random.data()), random.size());
}

// Hashes the verifier's text, not the random bytes behind it, because that text is what the
// provider receives and hashes to compare.
std::string OAuthClient::S256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64Url(digest, sizeof digest);
}

void OAuthClient::MakePkce(std::string& verifier, std::string& challenge) {
  // 32 bytes are 256 bits, at 6 bits a character 43 characters, the shortest verifier RFC 7636
  // allows.
  verifier = RandomText(32);
  challenge = S256(verifier);
}

std::string OAuthClient::AuthorizeUrl(const std::string& redirect_uri, const std::string& challenge,
                                      const std::string& state,
                                      const std::string& login_hint) const {
  HttpClient::Fields fields = {{"client_id", provider_.client_id},
                               {"response_type", "code"},
                               {"redirect_uri", redirect_uri},
                               {"scope", provider_.scope},
                               {"code_challenge", challenge},
                               {"code_challenge_method", "S256"},
                               {"state", state}};
  if (!login_hint.empty()) fields.emplace_back("login_hint", login_hint);
  // Google gives a refresh token only when asked for offline access.
  if (provider_.name == "google") {
    fields.emplace_back("access_type", "offline");
    // Without a new consent Google may leave out the refresh token for a user who has agreed
    // before.
    fields.emplace_back("prompt", "consent");
  }
  // An authorize address that already has a query is continued with &, not given a second question
  // mark.
  const char joint = provider_.authorize_url.find('?') == std::string::npos ? '?' : '&';
  return provider_.authorize_url + joint + HttpClient::Encode(fields);
}

// Takes the fields by value, since it appends to them. Reply starts as kNoToken, so each early
// return is a failure that may pass unless the code says otherwise.
TokenReply OAuthClient::Ask(HttpClient::Fields fields) const {
  fields.emplace_back("client_id", provider_.client_id);
  if (!provider_.client_secret.empty())
    fields.emplace_back("client_secret", provider_.client_secret);
  TokenReply reply;
  HttpClient::Reply answer;
  if (!HttpClient::PostForm(provider_.token_url, fields, answer, reply.why)) return reply;
  const nlohmann::json object = Parse(answer.body);
  reply.code = Text(object, "error");
  // Both are checked, so an error member counts even under status 200.
  if (answer.status == 200 && reply.code.empty()) {
    reply.access_token = Text(object, "access_token");
    reply.refresh_token = Text(object, "refresh_token");
    reply.expires_in = Number(object, "expires_in", 0);
    if (!reply.access_token.empty()) {
      reply.error = NetError::kNone;
      return reply;
    }
    reply.why = "the answer holds no access token";
    return reply;
  }
  // Reads like "invalid_grant: Token has been revoked", or "HTTP status 503" when the body names
  // no error. The description is cut at 300 bytes to keep a long answer out of the message.
  reply.why = reply.code.empty() ? "HTTP status " + std::to_string(answer.status) : reply.code;
  const std::string description = Text(object, "error_description");
  if (!description.empty()) reply.why += ": " + description.substr(0, 300);
  // RFC 6749 5.2: the grant is invalid, expired or revoked; asking again cannot help.
  if (reply.code == "invalid_grant") reply.error = NetError::kSignInAgain;
  // Other codes, "authorization_pending" among them, leave error at kNoToken; a polling caller has
  // to look at code to tell them apart.
  return reply;
}

TokenReply OAuthClient::Refresh(const std::string& refresh_token) const {
  return Ask({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
}

// The redirect_uri must equal the one given to AuthorizeUrl, and the verifier must be the one
// behind its challenge, or the provider refuses the code.
TokenReply OAuthClient::ExchangeCode(const std::string& code, const std::string& verifier,
                                     const std::string& redirect_uri) const {
  return Ask({{"grant_type", "authorization_code"},
              {"code", code},
              {"code_verifier", verifier},
              {"redirect_uri", redirect_uri}});
}

TokenReply OAuthClient::PollDevice(const std::string& device_code) const {
  return Ask({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
              {"device_code", device_code}});
}

// The device is filled in before the answer is judged, so its fields mean something only after
// true.
bool OAuthClient::StartDevice(DeviceCode& device, std::string& why) const {
  if (provider_.device_url.empty()) {
    why = "this provider does not sign in mail programs with a device code";
    return false;
  }
  HttpClient::Reply answer;
  if (!HttpClient::PostForm(provider_.device_url,
                            {{"client_id", provider_.client_id}, {"scope", provider_.scope}},
                            answer, why))
    return false;
  const nlohmann::json object = Parse(answer.body);
  device.device_code = Text(object, "device_code");
  device.user_code = Text(object, "user_code");
  device.verification_uri = Text(object, "verification_uri");
  device.expires_in = Number(object, "expires_in", 900);
  // At least one second, so that an interval of 0 or below cannot make the caller poll without a
  // pause.
  device.interval = std::max(1L, Number(object, "interval", 5));
  if (answer.status == 200 && !device.device_code.empty() && !device.user_code.empty() &&
      !device.verification_uri.empty())
    return true;
  why = Text(object, "error");
  if (why.empty()) why = "HTTP status " + std::to_string(answer.status);
  return false;
}
