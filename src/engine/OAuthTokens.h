#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/ProgramHome.h"
#include "catalog/Records.h"
#include "mail/OAuthClient.h"

class AccountStore;

// The access token of an account that signs in with OAuth2 of its own: held while it is good,
// refreshed with the stored refresh token shortly before it expires or when the server refused
// it, one refresh at a time. A refresh token the provider rotates is saved before the new
// access token is used, so a crash never leaves the catalog with a token the provider has
// retired. A revoked grant (invalid_grant) ends all asking until the user signs in again.
class OAuthTokens {
 public:
  using SaveRefresh = std::function<bool(const std::string&)>;

  OAuthTokens(OAuthProvider provider, std::string refresh_token, SaveRefresh save)
      : client_(std::move(provider)), refresh_(std::move(refresh_token)), save_(std::move(save)) {}

  // The provider's endpoints with the settings' client id and any endpoint they replace; false
  // for a provider we do not know.
  static bool LoadProvider(const std::string& name, AccountStore& settings,
                           OAuthProvider& provider);
  // The holder of a saved account (its refresh token is the account's secret); null when its
  // provider is unknown.
  static std::unique_ptr<OAuthTokens> ForAccount(const AccountInfo& account,
                                                 const ProgramHome& home);
  // The setting that names a provider's `field` ("client_id", "client_secret", "token_url",
  // "authorize_url", "device_url").
  static std::string SettingKey(const std::string& provider, const char* field) {
    return "oauth." + provider + "." + field;
  }

  // kNone with a token good for at least kMarginSeconds; `refused`: the server refused the one
  // given last, so it is refreshed. kSignInAgain once the grant is revoked, kNoToken when the
  // provider could not be asked (the log says why).
  NetError Token(bool refused, std::string& token);
  // A token just had from a sign-in.
  void Hold(const std::string& access_token, long expires_in);

  static constexpr int kMarginSeconds = 120;

 private:
  using Clock = std::chrono::steady_clock;

  // lock_ held.
  void Keep(const std::string& access_token, long expires_in);

  std::mutex lock_;
  OAuthClient client_;
  std::string refresh_;
  SaveRefresh save_;
  std::string access_;
  Clock::time_point expires_{};
  bool revoked_ = false;
  bool unsaved_ = false;  // refresh_ is newer than the catalog's
};
