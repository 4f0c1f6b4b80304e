// The OAuth2 requests against a token endpoint of the test's own: what each kind of answer
// becomes, and the access tokens of one account asked for from many threads at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/FileDescriptor.h"
#include "engine/OAuthTokens.h"
#include "mail/HttpClient.h"
#include "mail/LoopbackRedirect.h"
#include "mail/OAuthClient.h"
#include "support/HttpTestServer.h"

namespace {

using Answer = HttpTestServer::Answer;

OAuthProvider Provider(const HttpTestServer& endpoint) {
  return OAuthProvider{"microsoft",
                       endpoint.Url("/authorize"),
                       endpoint.Url("/token"),
                       endpoint.Url("/device"),
                       "mail",
                       "our-app",
                       ""};
}

}  // namespace

// Every answer a token endpoint may give: only a 200 with an access token is a token; a
// revoked grant is kSignInAgain, anything else may pass (kNoToken) and says why.
TEST(OAuthClientTest, TokenAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    NetError error;
    const char* why;  // part of the reason, or of the token
  };
  const Case cases[] = {
      {"token and rotation",
       {200, R"({"access_token": "at", "refresh_token": "rt2", "expires_in": "3599"})"},
       NetError::kNone,
       "at"},
      {"revoked",
       {400, R"({"error": "invalid_grant", "error_description": "AADSTS70008"})"},
       NetError::kSignInAgain,
       "invalid_grant: AADSTS70008"},
      {"server error", {503, "<html>busy</html>"}, NetError::kNoToken, "HTTP status 503"},
      {"no token in a 200",
       {200, R"({"token_type": "Bearer"})"},
       NetError::kNoToken,
       "no access token"},
      {"not JSON", {200, "access_token=at"}, NetError::kNoToken, "no access token"},
      {"a JSON array", {200, R"(["access_token"])"}, NetError::kNoToken, "no access token"},
      {"an error beside a token",
       {200, R"({"access_token": "at", "error": "invalid_client"})"},
       NetError::kNoToken,
       "invalid_client"},
      {"too long", {200, std::string(2 << 20, ' ')}, NetError::kNoToken, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer endpoint([&](const HttpTestServer::Request&) { return c.answer; });
    ASSERT_TRUE(endpoint.Start());
    const TokenReply reply = OAuthClient(Provider(endpoint)).Refresh("rt1");
    EXPECT_EQ(reply.error, c.error) << reply.why;
    if (c.error == NetError::kNone) {
      EXPECT_EQ(reply.access_token, c.why);
      EXPECT_EQ(reply.refresh_token, "rt2");
      EXPECT_EQ(reply.expires_in, 3599);
    } else {
      EXPECT_TRUE(reply.access_token.empty());
      EXPECT_NE(reply.why.find(c.why), std::string::npos) << reply.why;
    }
    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].form.at("grant_type"), "refresh_token");
    EXPECT_EQ(requests[0].form.at("refresh_token"), "rt1");
    EXPECT_EQ(requests[0].form.at("client_id"), "our-app");
    EXPECT_EQ(requests[0].form.count("client_secret"), 0u);
  }
}

// A token never goes to an address in clear text unless that address is this machine.
TEST(OAuthClientTest, TokensTravelOnlyOverTls) {
  const std::pair<const char*, bool> urls[] = {
      {"https://login.microsoftonline.com/common/oauth2/v2.0/token", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://localhost/token", true},
      {"http://[::1]:99/", true},
      {"http://login.microsoftonline.com/token", false},
      {"http://127.0.0.1.evil.example/token", false},
      {"http://localhost.evil.example/", false},
      {"ftp://127.0.0.1/", false},
      {"https://", false},
  };
  for (const auto& [url, safe] : urls) EXPECT_EQ(HttpClient::SafeUrl(url), safe) << url;
  HttpClient::Reply reply;
  std::string why;
  EXPECT_FALSE(HttpClient::PostForm("http://192.0.2.1/token", {{"a", "b"}}, reply, why));
  EXPECT_NE(why.find("in clear"), std::string::npos) << why;
}

// PKCE as RFC 7636 appendix B computes it, and forms that survive the trip.
TEST(OAuthClientTest, PkceAndForms) {
  EXPECT_EQ(OAuthClient::S256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::string verifier, challenge;
  OAuthClient::MakePkce(verifier, challenge);
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(challenge, OAuthClient::S256(verifier));
  EXPECT_NE(OAuthClient::RandomText(), OAuthClient::RandomText());
  const HttpClient::Fields fields = {{"scope", "https://outlook.office.com/IMAP a+b"},
                                     {"state", "ü&=%"}};
  const auto parsed = HttpClient::ParseForm(HttpClient::Encode(fields));
  EXPECT_EQ(parsed.at("scope"), "https://outlook.office.com/IMAP a+b");
  EXPECT_EQ(parsed.at("state"), "ü&=%");
}

// Many sessions of one account wanting a token at once cause one refresh; a revoked grant is
// asked about once and then no more.
TEST(OAuthClientTest, OneRefreshAtATime) {
  int rotations = 0;
  bool revoked = false;
  HttpTestServer endpoint([&](const HttpTestServer::Request&) {
    if (revoked) return Answer{400, R"({"error": "invalid_grant"})"};
    ++rotations;
    return Answer{200, R"({"access_token": "at-)" + std::to_string(rotations) +
                           R"(", "refresh_token": "rt-)" + std::to_string(rotations) +
                           R"(", "expires_in": 3600})"};
  });
  ASSERT_TRUE(endpoint.Start());
  std::vector<std::string> saved;
  OAuthTokens tokens(Provider(endpoint), "rt-0", [&](const std::string& next) {
    saved.push_back(next);
    return true;
  });
  std::vector<std::thread> sessions;
  std::vector<std::string> given(8);
  for (size_t i = 0; i < given.size(); ++i)
    sessions.emplace_back([&, i] { EXPECT_EQ(tokens.Token(false, given[i]), NetError::kNone); });
  for (std::thread& session : sessions) session.join();
  EXPECT_EQ(endpoint.requests().size(), 1u);
  for (const std::string& token : given) EXPECT_EQ(token, "at-1");
  EXPECT_EQ(saved, std::vector<std::string>{"rt-1"});

  revoked = true;
  std::string token;
  EXPECT_EQ(tokens.Token(true, token), NetError::kSignInAgain);
  EXPECT_EQ(tokens.Token(true, token), NetError::kSignInAgain);
  EXPECT_EQ(tokens.Token(false, token), NetError::kSignInAgain);
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.requests().back().form.at("refresh_token"), "rt-1");
}

// A rotated refresh token the catalog could not keep is not used: no access token goes out
// until it is saved, and the next try saves it before anything else.
TEST(OAuthClientTest, RotationIsSavedBeforeUse) {
  HttpTestServer endpoint([](const HttpTestServer::Request& request) {
    if (request.form.at("refresh_token") == "rt-0")
      return Answer{200, R"({"access_token": "at-1", "refresh_token": "rt-1"})"};
    return Answer{200, R"({"access_token": "at-2"})"};
  });
  ASSERT_TRUE(endpoint.Start());
  bool catalog_works = false;
  std::vector<std::string> saved;
  OAuthTokens tokens(Provider(endpoint), "rt-0", [&](const std::string& next) {
    if (catalog_works) saved.push_back(next);
    return catalog_works;
  });
  std::string token;
  EXPECT_EQ(tokens.Token(false, token), NetError::kNoToken);
  EXPECT_TRUE(token.empty());
  catalog_works = true;
  EXPECT_EQ(tokens.Token(false, token), NetError::kNone);
  EXPECT_EQ(token, "at-2");
  EXPECT_EQ(saved, std::vector<std::string>{"rt-1"});
  EXPECT_EQ(endpoint.requests().back().form.at("refresh_token"), "rt-1");
}

// The loopback listener takes the redirect only: an oversized request, another method and a
// connection that stays silent (browsers open some ahead of use) neither end the wait nor hold
// up the redirect; the wait ends with its time or a stop.
TEST(OAuthClientTest, LoopbackTakesOnlyTheRedirect) {
  LoopbackRedirect redirect;
  std::string why, code;
  ASSERT_TRUE(redirect.Listen(why)) << why;
  const std::string uri = redirect.uri();
  EXPECT_EQ(uri.rfind("http://127.0.0.1:", 0), 0u);
  const int port = std::stoi(uri.substr(uri.rfind(':') + 1));
  FileDescriptor silent(socket(AF_INET, SOCK_STREAM, 0));
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string status;
  std::thread browser([&] {
    HttpClient::Reply reply;
    std::string ignored;
    HttpClient::PostForm(uri + "?state=s1&code=c1", {{"code", "c1"}}, reply, ignored);
    HttpClient::PostForm(uri + "?state=s1&code=" + std::string(20000, 'x'), {}, reply, ignored);
    status = HttpTestServer::BrowserGet(uri, "?state=s1&code=c2");
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(redirect.Wait("s1", 10, code, why)) << why;
  browser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(code, "c2");
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  code.clear();
  EXPECT_FALSE(redirect.Wait("s1", 1, code, why));
  EXPECT_TRUE(code.empty());
  EXPECT_NE(why.find("in time"), std::string::npos) << why;
  std::atomic<bool> running{false};
  EXPECT_FALSE(redirect.Wait("s1", 30, code, why, &running));
  EXPECT_EQ(why, "stopped");
}
