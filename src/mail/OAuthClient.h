#pragma once

#include <string>
#include <utility>

#include "mail/HttpClient.h"
#include "mail/NetError.h"

// Where a provider's OAuth2 endpoints are and who we are to it. The client id is the
// application's registration with the provider (a setting, never in the source); a desktop
// application's "client secret", where a provider issues one, is not secret but is kept
// protected all the same.
struct OAuthProvider {
  std::string name;  // "google", "microsoft"
  std::string authorize_url;
  std::string token_url;
  std::string device_url;  // "" where the provider's device flow does not grant mail access
  std::string scope;
  std::string client_id;
  std::string client_secret;
};

// What a token endpoint answered. `error` is kNone with an access token; kSignInAgain when the
// grant is gone for good (invalid_grant: revoked, expired, password changed); kNoToken for
// anything that may pass (no answer, a server error), with `why` in the provider's words.
struct TokenReply {
  NetError error = NetError::kNoToken;
  std::string access_token;
  std::string refresh_token;  // "" when the provider kept the old one
  long expires_in = 0;        // seconds; 0 when not said
  std::string code;           // the endpoint's "error" member
  std::string why;
};

// A device-code sign-in under way (RFC 8628): the user opens `verification_uri` anywhere and
// types `user_code`.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  long expires_in = 900;
  long interval = 5;
};

// The OAuth2 requests of a desktop application (RFC 6749, RFC 7636 PKCE, RFC 8628).
class OAuthClient {
 public:
  explicit OAuthClient(OAuthProvider provider) : provider_(std::move(provider)) {}

  TokenReply Refresh(const std::string& refresh_token) const;
  TokenReply ExchangeCode(const std::string& code, const std::string& verifier,
                          const std::string& redirect_uri) const;
  // False, with `why`, when the provider gave no device code.
  bool StartDevice(DeviceCode& device, std::string& why) const;
  // One poll: `code` "authorization_pending" or "slow_down" mean ask again later.
  TokenReply PollDevice(const std::string& device_code) const;

  // The page the browser opens; `login_hint` preselects the address.
  std::string AuthorizeUrl(const std::string& redirect_uri, const std::string& challenge,
                           const std::string& state, const std::string& login_hint) const;
  // A fresh PKCE verifier (43 characters) and its S256 challenge.
  static void MakePkce(std::string& verifier, std::string& challenge);
  static std::string S256(const std::string& verifier);
  // 128 random bits in base64url: the state that ties the redirect to this sign-in.
  static std::string RandomText(size_t bytes = 16);

  const OAuthProvider& provider() const { return provider_; }

 private:
  // Adds the client's own fields and reads the answer.
  TokenReply Ask(HttpClient::Fields fields) const;

  OAuthProvider provider_;
};
