#include "engine/OAuthTokens.h"

#include "app/Logger.h"
#include "catalog/AccountStore.h"

namespace {

// The endpoints are the providers' published ones; the client id is ours to register and is
// never built in.
const OAuthProvider kProviders[] = {
    {"google", "https://accounts.google.com/o/oauth2/v2/auth",
     "https://oauth2.googleapis.com/token",
     // Google's device flow does not grant the mail scope.
     "", "https://mail.google.com/", "", ""},
    {"microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode",
     "https://outlook.office.com/IMAP.AccessAsUser.All offline_access", "", ""},
};

}  // namespace

bool OAuthTokens::LoadProvider(const std::string& name, AccountStore& settings,
                               OAuthProvider& provider) {
  for (const OAuthProvider& known : kProviders) {
    if (known.name != name) continue;
    provider = known;
    const std::pair<const char*, std::string*> fields[] = {
        {"client_id", &provider.client_id},
        {"token_url", &provider.token_url},
        {"authorize_url", &provider.authorize_url},
        {"device_url", &provider.device_url}};
    for (const auto& [field, value] : fields) {
      const std::string set = settings.GetTextSetting(SettingKey(name, field));
      if (!set.empty()) *value = set;
    }
    provider.client_secret = settings.GetTextSetting(SettingKey(name, "client_secret"), true);
    return true;
  }
  return false;
}

std::unique_ptr<OAuthTokens> OAuthTokens::ForAccount(const AccountInfo& account,
                                                     const ProgramHome& home) {
  AccountStore store(account.id, nullptr, home);
  OAuthProvider provider;
  if (!LoadProvider(account.oauth, store, provider)) return nullptr;
  const int id = account.id;
  return std::make_unique<OAuthTokens>(provider, account.pwd, [id, home](const std::string& next) {
    return AccountStore(id, nullptr, home).SetAccountSecret(id, next);
  });
}

void OAuthTokens::Hold(const std::string& access_token, long expires_in) {
  std::lock_guard<std::mutex> guard(lock_);
  Keep(access_token, expires_in);
}

// A token whose lifetime the provider did not say is taken to last an hour, as theirs do.
void OAuthTokens::Keep(const std::string& access_token, long expires_in) {
  access_ = access_token;
  expires_ = Clock::now() + std::chrono::seconds(expires_in > 0 ? expires_in : 3600);
}

NetError OAuthTokens::Token(bool refused, std::string& token) {
  std::lock_guard<std::mutex> guard(lock_);
  token.clear();
  if (revoked_) return NetError::kSignInAgain;
  if (!refused && !access_.empty() &&
      Clock::now() + std::chrono::seconds(kMarginSeconds) < expires_) {
    token = access_;
    return NetError::kNone;
  }
  access_.clear();
  const TokenReply reply = client_.Refresh(refresh_);
  if (reply.error == NetError::kSignInAgain) {
    revoked_ = true;
    VLOG(LOG_ERROR, "%s revoked the sign-in (%s): it must be made again",
         client_.provider().name.c_str(), reply.why.c_str());
    return reply.error;
  }
  if (reply.error != NetError::kNone) {
    VLOG(LOG_ERROR, "%s gave no access token: %s", client_.provider().name.c_str(),
         reply.why.c_str());
    return reply.error;
  }
  // The provider may have retired the old refresh token already: the new one is what we hold
  // from now on, and it must be in the catalog before its access token is used.
  if (!reply.refresh_token.empty() && reply.refresh_token != refresh_) {
    refresh_ = reply.refresh_token;
    unsaved_ = true;
  }
  if (unsaved_) {
    if (!save_(refresh_)) {
      VLOG(LOG_ERROR, "%s rotated the refresh token and the catalog could not keep it",
           client_.provider().name.c_str());
      return NetError::kNoToken;
    }
    unsaved_ = false;
  }
  Keep(reply.access_token, reply.expires_in);
  token = access_;
  return NetError::kNone;
}
