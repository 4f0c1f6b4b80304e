/*
 * Carries an OAuth2 sign-in to the point where a refresh token and a first access token are in
 * hand, and saves the client registration it needs. Load has to succeed first, because both flows
 * build their client from provider_. The browser flow trades a redirected code for tokens, the
 * device flow polls until the user has answered elsewhere, and both finish in Granted, which alone
 * fills the grant. Storing the grant is left to the caller.
 */
#include "service/OAuthSignIn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "app/Logger.h"
#include "catalog/AccountStore.h"
#include "engine/OAuthTokens.h"
#include "mail/LoopbackRedirect.h"

// POSIX has the program declare this itself; it hands the parent's environment to the spawned
// child, which needs it to find the display and the browser.
extern char** environ;

namespace {

ServiceResult SignInFailed(const std::string& why) {
  return ServiceResult::Failed(ServiceCode::kSignIn, {}, why);
}

}  // namespace

std::string OAuthSignIn::ProviderForHost(const std::string& host) {
  // Hosts are compared exactly, letter case included, so the caller passes them in lower case.
  if (host == "imap.gmail.com") return "google";
  if (host == "outlook.office365.com" || host == "imap-mail.outlook.com") return "microsoft";
  return "";
}

ServiceResult OAuthSignIn::Known(const std::string& provider, AccountStore& settings,
                                 OAuthProvider& found) {
  if (OAuthTokens::LoadProvider(provider, settings, found)) return {};
  return SignInFailed("no OAuth2 sign-in is known for " + provider);
}

ServiceResult OAuthSignIn::Load(const std::string& provider) {
  AccountStore settings(0, nullptr, home_);
  // Fills provider_ itself, so a later failure in this method still leaves the new provider's
  // values there.
  if (ServiceResult known = Known(provider, settings, provider_); !known.ok()) return known;
  if (provider_.client_id.empty()) return ServiceResult::Failed(ServiceCode::kNoClientId, provider);
  // Both endpoints are checked before any flow starts, since the tokens and the sign-in page pass
  // through them.
  for (const std::string* url : {&provider_.token_url, &provider_.authorize_url})
    if (!HttpClient::SafeUrl(*url)) return SignInFailed("not an https address: " + *url);
  return {};
}

ServiceResult OAuthSignIn::SetClient(const std::string& provider, const std::string& client_id,
                                     const std::string& client_secret) {
  AccountStore settings(0, nullptr, home_);
  OAuthProvider found;
  // Checked first so that nothing is saved under the name of an unknown provider.
  if (ServiceResult known = Known(provider, settings, found); !known.ok()) return known;
  // The id is written first and the secret only if that worked; when the secret fails, the new id
  // is already saved.
  const bool saved =
      settings.SetTextSetting(OAuthTokens::SettingKey(provider, "client_id"), client_id) &&
      settings.SetTextSetting(OAuthTokens::SettingKey(provider, "client_secret"), client_secret,
                              true);
  return ServiceResult::Catalog(saved, settings.last_error());
}

ServiceResult OAuthSignIn::Granted(const TokenReply& reply, OAuthGrant& grant) const {
  if (reply.error != NetError::kNone) return SignInFailed(reply.why);
  // An access token alone runs out after expires_in seconds, and without a refresh token no new
  // one could be fetched, so such a reply counts as a failure.
  if (reply.refresh_token.empty())
    return SignInFailed(provider_.name + " gave no refresh token: the sign-in would not last");
  grant = OAuthGrant{provider_.name, reply.access_token, reply.refresh_token, reply.expires_in};
  return {};
}

ServiceResult OAuthSignIn::WithBrowser(const std::string& user, const OpenPage& open,
                                       int timeout_seconds, OAuthGrant& grant,
                                       const std::atomic<bool>* running) {
  LoopbackRedirect redirect;
  std::string why, verifier, challenge, code;
  // Listening comes before the page address is built, because that address contains
  // redirect.uri(), and the browser may come back as soon as the page is open.
  if (!redirect.Listen(why)) return SignInFailed(why);
  OAuthClient client(provider_);
  // Only the challenge goes into the page address. The verifier stays here until the exchange,
  // where it proves that the same program asked for the code.
  OAuthClient::MakePkce(verifier, challenge);
  const std::string state = OAuthClient::RandomText();
  if (verifier.empty() || state.empty()) return SignInFailed("no random bytes could be had");
  const std::string page = client.AuthorizeUrl(redirect.uri(), challenge, state, user);
  if (!(open ? open(page) : OpenInBrowser(page)))
    return SignInFailed("the sign-in page could not be opened: " + page);
  if (!redirect.Wait(state, timeout_seconds, code, why, running)) return SignInFailed(why);
  // The redirect address has to be the one sent with the page, as OAuth2 has the server compare
  // the two.
  return Granted(client.ExchangeCode(code, verifier, redirect.uri()), grant);
}

ServiceResult OAuthSignIn::WithDevice(const ShowCode& show, OAuthGrant& grant,
                                      const std::atomic<bool>* running) {
  OAuthClient client(provider_);
  DeviceCode device;
  std::string why;
  if (!client.StartDevice(device, why)) return SignInFailed(why);
  // Called without a test for emptiness, unlike `open` in WithBrowser, so `show` must hold a
  // function. The expiry clock starts once it returns.
  show(device);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(device.expires_in);
  long interval = device.interval;
  // The deadline is tested before a wait, not after it, so the last poll may fall up to one
  // interval past it.
  while (std::chrono::steady_clock::now() < until) {
    // Waits in short steps so that a stop ends the wait at once.
    for (long waited = 0; waited < interval * 10; ++waited) {
      // An interval of 5 makes 50 steps of 100 ms, each of them looking at `running`; after one
      // slow_down it is 10, or 100 steps.
      if (running != nullptr && !*running) return SignInFailed("stopped");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const TokenReply reply = client.PollDevice(device.device_code);
    // Pending and slow_down must be caught before Granted, which would end the sign-in for want of
    // a refresh token.
    if (reply.code == "authorization_pending") continue;
    if (reply.code == "slow_down") {
      interval += 5;  // RFC 8628 3.5
      continue;
    }
    return Granted(reply, grant);
  }
  return SignInFailed("the code was not entered before it expired");
}

bool OAuthSignIn::OpenInBrowser(const std::string& url) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t child = -1;
  // Success means that xdg-open was started, not that a page appeared. The const_cast only fits
  // the C signature.
  if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0)
    return false;
  // xdg-open may run the browser itself and last as long as it does: the sign-in does not wait
  // for it, and the child is still reaped.
  std::thread([child] {
    int status = 0;
    // A signal can interrupt waitpid, so it is tried again on EINTR. The thread holds just a copy
    // of the process id, so it may outlive this call.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}
