#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "app/ProgramHome.h"
#include "mail/OAuthClient.h"
#include "service/ServiceResult.h"

class AccountStore;

// What a finished OAuth2 sign-in gives: the grant to keep and a first access token.
struct OAuthGrant {
  std::string provider;
  std::string access_token;
  std::string refresh_token;
  long expires_in = 0;
};

// The user signs in with the provider, as a desktop program does it: in the system browser with
// PKCE and a redirect to a one-shot listener on 127.0.0.1, or, on a machine without a browser,
// with a device code typed in on another one. The client id is the settings' (kNoClientId
// without one).
class OAuthSignIn {
 public:
  using OpenPage = std::function<bool(const std::string& url)>;
  using ShowCode = std::function<void(const DeviceCode& device)>;

  explicit OAuthSignIn(const ProgramHome& home = ProgramHome::Current()) : home_(home) {}

  // The provider's endpoints and our registration with it.
  ServiceResult Load(const std::string& provider);
  // `open` shows the sign-in page (the system browser by default); the redirect is awaited for
  // `timeout_seconds`.
  ServiceResult WithBrowser(const std::string& user, const OpenPage& open, int timeout_seconds,
                            OAuthGrant& grant, const std::atomic<bool>* running = nullptr);
  ServiceResult WithDevice(const ShowCode& show, OAuthGrant& grant,
                           const std::atomic<bool>* running = nullptr);
  // Opens `url` with xdg-open, passed as an argument (no shell sees it). False when it cannot.
  static bool OpenInBrowser(const std::string& url);
  // The settings: our registration with `provider` (an empty secret removes it).
  ServiceResult SetClient(const std::string& provider, const std::string& client_id,
                          const std::string& client_secret);
  // The provider whose OAuth2 serves a mail server's host ("" when none does).
  static std::string ProviderForHost(const std::string& host);

  static constexpr int kBrowserSeconds = 300;

 private:
  // The provider's endpoints and our registration as the settings have them; kSignIn for a
  // provider we do not know.
  static ServiceResult Known(const std::string& provider, AccountStore& settings,
                             OAuthProvider& found);
  ServiceResult Granted(const TokenReply& reply, OAuthGrant& grant) const;

  ProgramHome home_;
  OAuthProvider provider_;
};
