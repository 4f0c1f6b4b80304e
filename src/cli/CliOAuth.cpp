// The OAuth2 sign-in of velquor-cli: account add/set ... --oauth.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cli/CliApp.h"
#include "service/AccountService.h"
#include "service/OAuthSignIn.h"

namespace {

bool HasDisplay() {
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

}  // namespace

// The provider: --provider, the one the account signed in with, or the one of its server.
std::string CliApp::OAuthProvider(const AccountInfo& account) {
  auto named = args_.options.find("--provider");
  if (named != args_.options.end()) return named->second;
  if (!account.oauth.empty()) return account.oauth;
  return OAuthSignIn::ProviderForHost(account.host);
}

// --client-id (and --client-secret-file) register our application with the provider, once.
int CliApp::SaveOAuthClient(OAuthSignIn& sign_in, const std::string& provider) {
  auto id = args_.options.find("--client-id");
  if (id == args_.options.end()) return 0;
  std::string secret;
  auto file = args_.options.find("--client-secret-file");
  if (file != args_.options.end()) {
    std::ifstream in(file->second);
    if (!in || !std::getline(in, secret))
      return Fail("cannot read the client secret from " + file->second);
  }
  const ServiceResult saved = sign_in.SetClient(provider, id->second, secret);
  if (saved.ok()) return 0;
  if (saved.code == ServiceCode::kSignIn) return Usage("--provider takes google or microsoft");
  return Fail("the client id was not saved: " + CatalogProblem());
}

// Signs the user in with the provider (the browser, or a device code with --device or for
// Microsoft without a display), then proves and saves the account with the grant.
int CliApp::OAuthSignInAndSave(AccountInfo& account, bool require_tls, const std::string& done) {
  const std::string provider = OAuthProvider(account);
  if (provider.empty())
    return Usage("--oauth needs --provider google or microsoft for the server " + account.host);
  OAuthSignIn sign_in;
  if (const int refused = SaveOAuthClient(sign_in, provider); refused != 0) return refused;
  ServiceResult result = sign_in.Load(provider);
  if (result.code == ServiceCode::kNoClientId)
    return Fail("no OAuth2 client id is set for " + provider +
                ": register the program with the provider and give its id with --client-id ID "
                "(the README says how)");
  if (!result.ok()) return Usage(result.detail);
  OAuthGrant grant;
  const bool device = args_.Has("--device") || (provider == "microsoft" && !HasDisplay());
  if (device) {
    result = sign_in.WithDevice(
        [](const DeviceCode& code) {
          fprintf(stderr, "To sign in, open %s and enter the code %s\n",
                  code.verification_uri.c_str(), code.user_code.c_str());
        },
        grant);
  } else {
    auto open = [](const std::string& url) {
      fprintf(stderr,
              "Sign in on this page (it opens in the browser where one can be opened):\n%s\n",
              url.c_str());
      if (HasDisplay()) OAuthSignIn::OpenInBrowser(url);
      return true;
    };
    result = sign_in.WithBrowser(account.user, open, OAuthSignIn::kBrowserSeconds, grant);
  }
  if (!result.ok())
    return Fail("the sign-in with " + provider + " did not complete: " + result.detail);
  bool used_tls = false;
  AccountService accounts(&notifier_);
  const ServiceResult saved = accounts.SetSignedIn(account, grant, require_tls, &used_tls);
  if (!saved.ok()) return SetFailed(account, saved, "the account was not saved: ");
  printf("%s%s\n", done.c_str(), used_tls || require_tls ? " (TLS required from now on)" : "");
  return 0;
}
