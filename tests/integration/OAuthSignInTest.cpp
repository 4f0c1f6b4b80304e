// OAuth2 sign-in against the Dovecot fixture's token-checking server and a token endpoint of
// the test's own: tokens from a command, the account's own grant kept fresh, and the browser
// and device-code sign-ins.
#include <gtest/gtest.h>

#include <thread>

#include "catalog/AccountStore.h"
#include "engine/AccountSignIn.h"
#include "engine/OAuthTokens.h"
#include "mail/HttpClient.h"
#include "mail/ImapClient.h"
#include "service/AccountService.h"
#include "service/OAuthSignIn.h"
#include "support/DovecotServer.h"
#include "support/EngineHarness.h"
#include "support/HttpTestServer.h"
#include "support/TempHome.h"

namespace {

using Answer = HttpTestServer::Answer;

std::string TokenJson(const std::string& access, const std::string& refresh, long expires_in) {
  std::string json = "{\"access_token\": \"" + access + "\", \"token_type\": \"Bearer\", " +
                     "\"expires_in\": " + std::to_string(expires_in);
  if (!refresh.empty()) json += ", \"refresh_token\": \"" + refresh + "\"";
  return json + "}";
}

class OAuthSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Load(error)) << error;
  }

  AccountInfo Account(const std::string& user, const std::string& method) const {
    AccountInfo account;
    account.user = user;
    account.host = "127.0.0.1";
    account.port = server_.oauth_port;
    account.part_size = 1;
    account.sign_in = method;
    return account;
  }

  // Points the provider's endpoints at `endpoint` and registers a client id, in `home`.
  static void UseEndpoint(const std::string& provider, const HttpTestServer& endpoint,
                          const ProgramHome& home) {
    AccountStore settings(0, nullptr, home);
    for (const char* field : {"token_url", "authorize_url", "device_url"})
      ASSERT_TRUE(settings.SetTextSetting(OAuthTokens::SettingKey(provider, field),
                                          endpoint.Url(std::string("/") + field)));
    ASSERT_TRUE(settings.SetTextSetting(OAuthTokens::SettingKey(provider, "client_id"), "our-app"));
  }

  DovecotServer server_;
};

}  // namespace

// A token from the user's own command: XOAUTH2 and OAUTHBEARER both taken with a good one and
// refused with a bad one, which names the server's reason and saves nothing.
TEST_F(OAuthSignInTest, TokenCommandSignsInWithEitherMethod) {
  struct Case {
    const char* method;
    const char* user;
    bool good;
  };
  const Case cases[] = {{"xoauth2", "user14@example.com", true},
                        {"xoauth2", "user14@example.com", false},
                        {"oauthbearer", "user15@example.com", true},
                        {"oauthbearer", "user15@example.com", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.good ? " good" : " bad"));
    TempHome home;
    AccountService service;
    AccountInfo account = Account(c.user, c.method);
    account.token_command =
        "echo " + (c.good ? DovecotServer::GoodToken(c.user) : std::string("stolen-token"));
    const ServiceResult result = service.Set(account, false);
    std::vector<AccountInfo> accounts;
    ASSERT_TRUE(service.List(accounts).ok());
    if (c.good) {
      EXPECT_TRUE(result.ok()) << NetErrorEnglish(result.net) << " " << result.detail;
      ASSERT_EQ(accounts.size(), 1u);
      EXPECT_EQ(accounts[0].sign_in, c.method);
    } else {
      EXPECT_EQ(result.net, NetError::kAuthFailed);
      EXPECT_NE(result.detail.find("AUTHENTICATIONFAILED"), std::string::npos) << result.detail;
      EXPECT_NE(result.detail.find("(status "), std::string::npos) << result.detail;
      EXPECT_TRUE(accounts.empty());
    }
  }
}

// The account's own grant: an access token close to its end is refreshed before use, one the
// server refuses is refreshed and tried again, a rotated refresh token is in the catalog before
// its access token signs in, and the next refresh sends the rotated one.
TEST_F(OAuthSignInTest, OwnGrantIsRefreshedAndRotated) {
  const std::string user = "user16@example.com";
  HttpTestServer endpoint([&](const HttpTestServer::Request& request) {
    if (request.form.at("refresh_token") == "refresh-1")
      return Answer{200, TokenJson(DovecotServer::GoodToken(user), "refresh-2", 3600)};
    return Answer{200, TokenJson(DovecotServer::GoodToken(user), "", 3600)};
  });
  ASSERT_TRUE(endpoint.Start());
  TempHome home;
  UseEndpoint("google", endpoint, ProgramHome::Current());
  AccountService service;
  AccountInfo account = Account(user, "xoauth2");
  account.oauth = "google";
  account.pwd = "refresh-1";
  ASSERT_TRUE(service.Save(account, false).ok());

  std::unique_ptr<OAuthTokens> tokens = OAuthTokens::ForAccount(account, ProgramHome::Current());
  ASSERT_TRUE(tokens);
  struct Step {
    const char* name;
    std::string held;  // the access token held before the sign-in
    long expires_in;
    size_t requests;  // the endpoint's requests after the sign-in
    const char* refresh_sent;
  };
  const Step steps[] = {
      // Two minutes or less left: refreshed first, and the provider rotates the grant.
      {"about to expire", DovecotServer::GoodToken(user), 60, 1, "refresh-1"},
      {"still good", DovecotServer::GoodToken(user), 3600, 1, nullptr},
      // Revoked before its time: the server's refusal makes the refresh, with the rotated grant.
      {"refused", "revoked-token", 3600, 2, "refresh-2"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    tokens->Hold(step.held, step.expires_in);
    ImapClient client;
    EXPECT_TRUE(AccountSignIn::Open(client, account, tokens.get()))
        << NetErrorEnglish(client.error());
    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), step.requests);
    if (step.refresh_sent != nullptr) {
      EXPECT_EQ(requests.back().form.at("grant_type"), "refresh_token");
      EXPECT_EQ(requests.back().form.at("refresh_token"), step.refresh_sent);
      EXPECT_EQ(requests.back().form.at("client_id"), "our-app");
    }
    AccountInfo stored;
    ASSERT_TRUE(service.Find(user, stored).ok());
    EXPECT_EQ(stored.pwd, "refresh-2");
  }
}

// A grant the provider revoked stops the account with words that say to sign in again: the
// engine asks the endpoint once and never again, however often it steps, and a restart still
// knows why.
TEST_F(OAuthSignInTest, RevokedGrantStopsTheAccountUntilSignedInAgain) {
  HttpTestServer endpoint([](const HttpTestServer::Request&) {
    return Answer{400,
                  "{\"error\": \"invalid_grant\", \"error_description\": \"Token has been "
                  "expired or revoked.\"}"};
  });
  ASSERT_TRUE(endpoint.Start());
  AccountInfo account = Account("user17@example.com", "xoauth2");
  account.oauth = "microsoft";
  account.pwd = "refresh-gone";
  Installation home(account);
  UseEndpoint("microsoft", endpoint, home.home());
  for (int step = 0; step < 3; ++step) EXPECT_FALSE(home.engine().RemoteScan());
  EXPECT_EQ(home.engine().connection_error(), NetError::kSignInAgain);
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_TRUE(AccountService(nullptr, home.home()).PasswordRefused(home.account().id));
  home.Restart();
  EXPECT_EQ(home.engine().connection_error(), NetError::kSignInAgain);
  EXPECT_FALSE(home.engine().RemoteScan());
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_NE(std::string(NetErrorEnglish(NetError::kSignInAgain)).find("sign in again"),
            std::string::npos);
}

// The browser sign-in, the test acting as the browser: the page asks for S256 PKCE, a stray
// request and one with another state do not end the wait, the code comes back to the loopback
// listener, and the token endpoint sees the verifier that matches the challenge. The account is
// saved with the grant only once the server took its access token; a refusal in the browser
// saves nothing.
TEST_F(OAuthSignInTest, BrowserSignInWithPkceOverTheLoopback) {
  const std::string user = "user18@example.com";
  std::string challenge, redirect;
  HttpTestServer endpoint([&](const HttpTestServer::Request& request) {
    const bool matches = request.form.at("grant_type") == "authorization_code" &&
                         request.form.at("code") == "code-1" &&
                         request.form.at("redirect_uri") == redirect &&
                         OAuthClient::S256(request.form.at("code_verifier")) == challenge;
    if (!matches) return Answer{400, "{\"error\": \"invalid_grant\"}"};
    return Answer{200, TokenJson(DovecotServer::GoodToken(user), "refresh-1", 3600)};
  });
  ASSERT_TRUE(endpoint.Start());
  struct Case {
    const char* name;
    const char* answer;  // the redirect's query after the state
    ServiceCode code;
  };
  const Case cases[] = {{"granted", "&code=code-1", ServiceCode::kOk},
                        {"refused in the browser", "&error=access_denied", ServiceCode::kSignIn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    UseEndpoint("google", endpoint, ProgramHome::Current());
    OAuthSignIn sign_in;
    ASSERT_TRUE(sign_in.Load("google").ok());
    std::thread browser;
    std::vector<std::string> statuses;
    auto open = [&](const std::string& url) {
      const auto query = HttpClient::ParseForm(url.substr(url.find('?') + 1));
      EXPECT_EQ(url.rfind(endpoint.Url("/authorize_url?"), 0), 0u) << url;
      EXPECT_EQ(query.at("code_challenge_method"), "S256");
      EXPECT_EQ(query.at("client_id"), "our-app");
      EXPECT_EQ(query.at("login_hint"), user);
      challenge = query.at("code_challenge");
      redirect = query.at("redirect_uri");
      const std::string state = query.at("state");
      browser = std::thread([&, state, answer = std::string(c.answer)] {
        statuses.push_back(HttpTestServer::BrowserGet(redirect, "favicon.ico"));
        statuses.push_back(HttpTestServer::BrowserGet(redirect, "?state=forged&code=code-1"));
        statuses.push_back(HttpTestServer::BrowserGet(redirect, "?state=" + state + answer));
      });
      return true;
    };
    OAuthGrant grant;
    ServiceResult result = sign_in.WithBrowser(user, open, 20, grant);
    browser.join();
    EXPECT_EQ(statuses, (std::vector<std::string>{"HTTP/1.1 404 Not Found",
                                                  "HTTP/1.1 400 Bad Request", "HTTP/1.1 200 OK"}));
    ASSERT_EQ(result.code, c.code) << result.detail;
    AccountService service;
    AccountInfo account = Account(user, "password");
    if (result.ok()) {
      result = service.SetSignedIn(account, grant, false);
      EXPECT_TRUE(result.ok()) << NetErrorEnglish(result.net) << " " << result.detail;
    } else {
      EXPECT_NE(result.detail.find("access_denied"), std::string::npos) << result.detail;
    }
    std::vector<AccountInfo> accounts;
    ASSERT_TRUE(service.List(accounts).ok());
    ASSERT_EQ(accounts.size(), c.code == ServiceCode::kOk ? 1u : 0u);
    if (!accounts.empty()) {
      EXPECT_EQ(accounts[0].oauth, "google");
      EXPECT_EQ(accounts[0].sign_in, "xoauth2");
      EXPECT_EQ(accounts[0].pwd, "refresh-1");
    }
  }
}

// The device-code sign-in: the code is shown, the endpoint is polled while the user has not
// finished, and the grant then comes.
TEST_F(OAuthSignInTest, DeviceCodeSignIn) {
  const std::string user = "user19@example.com";
  int polls = 0;
  HttpTestServer endpoint([&](const HttpTestServer::Request& request) {
    if (request.path == "/device_url")
      return Answer{200,
                    "{\"device_code\": \"dev-1\", \"user_code\": \"ABCD-EFGH\", "
                    "\"verification_uri\": \"https://microsoft.com/devicelogin\", "
                    "\"expires_in\": 60, \"interval\": 1}"};
    if (request.form.at("device_code") != "dev-1") return Answer{400, "{\"error\": \"bad\"}"};
    if (++polls < 2) return Answer{400, "{\"error\": \"authorization_pending\"}"};
    return Answer{200, TokenJson(DovecotServer::GoodToken(user), "refresh-1", 3600)};
  });
  ASSERT_TRUE(endpoint.Start());
  TempHome home;
  UseEndpoint("microsoft", endpoint, ProgramHome::Current());
  OAuthSignIn sign_in;
  ASSERT_TRUE(sign_in.Load("microsoft").ok());
  std::string shown;
  OAuthGrant grant;
  const ServiceResult result =
      sign_in.WithDevice([&](const DeviceCode& device) { shown = device.user_code; }, grant);
  ASSERT_TRUE(result.ok()) << result.detail;
  EXPECT_EQ(shown, "ABCD-EFGH");
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(grant.refresh_token, "refresh-1");
  AccountService service;
  AccountInfo account = Account(user, "oauthbearer");
  EXPECT_TRUE(service.SetSignedIn(account, grant, false).ok());
  EXPECT_EQ(account.sign_in, "oauthbearer");
}

// Without a client id of the user's registration there is nothing to sign in with.
TEST_F(OAuthSignInTest, NoClientIdIsSaidSo) {
  TempHome home;
  OAuthSignIn sign_in;
  const ServiceResult result = sign_in.Load("google");
  EXPECT_EQ(result.code, ServiceCode::kNoClientId);
  EXPECT_EQ(result.path, "google");
}
