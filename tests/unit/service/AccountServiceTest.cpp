#include <gtest/gtest.h>

#include <memory>

#include "service/AccountService.h"
#include "support/ScriptedServer.h"
#include "support/TempHome.h"

namespace {

AccountInfo Account(int port, const std::string& user = "ann@example.com") {
  AccountInfo account;
  account.user = user;
  account.pwd = "secret";
  account.host = "127.0.0.1";
  account.port = port;
  account.part_size = 10;
  return account;
}

}  // namespace

// An account is saved only once the server took its login; a refusal names the server's
// reason and leaves the catalog as it was.
TEST(AccountServiceTest, SavesOnlyWhatTheServerLetIn) {
  struct Case {
    const char* name;
    std::vector<std::string> transcript;
    ServiceCode code;
    NetError net;
  };
  const Case cases[] = {
      {"taken",
       {"S: * OK [CAPABILITY IMAP4rev1] ready", "C: A0001 login \"ann@example.com\" \"secret\"",
        "S: A0001 OK [CAPABILITY IMAP4rev1] logged in", "C: A0002 select velquor-enc",
        "S: A0002 NO [NONEXISTENT] none", "DRAIN 100"},
       ServiceCode::kOk,
       NetError::kNone},
      {"wrong password",
       {"S: * OK [CAPABILITY IMAP4rev1] ready", "C: A0001 login \"ann@example.com\" \"secret\"",
        "S: A0001 NO [AUTHENTICATIONFAILED] bad", "DRAIN 100"},
       ServiceCode::kConnection,
       NetError::kAuthFailed},
      {"no greeting", {"CLOSE"}, ServiceCode::kConnection, NetError::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ScriptedServer server(c.transcript);
    AccountService service;
    AccountInfo account = Account(server.port());
    const ServiceResult result = service.Set(account, false);
    server.Finish();
    EXPECT_EQ(result.code, c.code);
    if (c.net != NetError::kNone) {
      EXPECT_EQ(result.net, c.net);
    }
    if (result.code == ServiceCode::kConnection) {
      EXPECT_NE(result.net, NetError::kNone);
    }
    std::vector<AccountInfo> accounts;
    ASSERT_TRUE(service.List(accounts).ok());
    ASSERT_EQ(accounts.size(), result.ok() ? 1u : 0u);
    if (result.ok()) {
      EXPECT_EQ(accounts[0].id, account.id);
      EXPECT_EQ(accounts[0].pwd, "secret");
      EXPECT_FALSE(service.RequiresTls(account.id));
    }
  }
}

// A second account of one address is refused before any server is asked; a changed account
// that once needed TLS keeps needing it.
TEST(AccountServiceTest, KeepsOneAccountPerAddressAndItsTls) {
  TempHome home;
  AccountService service;
  AccountInfo first = Account(1);
  ASSERT_TRUE(service.Save(first, true).ok());
  AccountInfo again = Account(1);
  const ServiceResult twice = service.Set(again, false);
  EXPECT_EQ(twice.code, ServiceCode::kAccountExists);
  EXPECT_EQ(twice.path, "ann@example.com");

  // The server offers no TLS: the changed account must not send its password in the clear.
  ScriptedServer server({"S: * OK [CAPABILITY IMAP4rev1] ready", "DRAIN 200"});
  AccountInfo changed = first;
  changed.port = server.port();
  const ServiceResult result = service.Set(changed, false);
  server.Finish();
  EXPECT_EQ(result.code, ServiceCode::kConnection);
  EXPECT_EQ(result.net, NetError::kTlsRequired);
  EXPECT_EQ(server.received().find("login"), std::string::npos);
  AccountInfo stored;
  ASSERT_TRUE(service.Find("ann@example.com", stored).ok());
  EXPECT_EQ(stored.port, 1);
  EXPECT_EQ(service.Find("bob@example.com", stored).code, ServiceCode::kNoAccount);
}

// A new account of a provider with known caps starts under them (Gmail: 35 MB messages, 2,400
// MB down and 480 MB up a day); other providers' start with none. The user's budget replaces
// the preset's, and changing the account later keeps it.
TEST(AccountServiceTest, NewAccountsStartUnderTheirProvidersCaps) {
  TempHome home;
  AccountService service;
  AccountStore store(0);
  AccountInfo gmail = Account(1, "ann@gmail.com"), other = Account(1, "bob@example.com");
  ASSERT_TRUE(service.Save(gmail, false).ok());
  ASSERT_TRUE(service.Save(other, false).ok());
  DailyBudget::Use use = service.DailyUse(gmail.id);
  EXPECT_EQ(use.down_limit, 2400LL * 1048576);
  EXPECT_EQ(use.up_limit, 480LL * 1048576);
  EXPECT_EQ(store.GetAccountState(AccountStore::kAppendLimit, gmail.id), 35651584);
  EXPECT_FALSE(service.DailyUse(other.id).Limited());
  EXPECT_EQ(store.GetAccountState(AccountStore::kAppendLimit, other.id), 0);

  ASSERT_TRUE(service.SetDailyBudget(gmail.id, 0, 100).ok());
  gmail.part_size = 20;
  ASSERT_TRUE(service.Save(gmail, false).ok());
  use = service.DailyUse(gmail.id);
  EXPECT_EQ(use.down_limit, 0);
  EXPECT_EQ(use.up_limit, 100LL * 1048576);
}

// A token method saves the account only once the server took the token its command printed;
// a command that fails and a token the server refuses both leave the catalog as it was, the
// first without a connection, the second with the server's reason.
TEST(AccountServiceTest, TokenSignInSavesOnlyWhatTheServerTook) {
  const std::string greeting = "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready";
  const std::string sent =
      "C: A0001 AUTHENTICATE XOAUTH2 "
      "dXNlcj1hbm5AZXhhbXBsZS5jb20BYXV0aD1CZWFyZXIgdG9rLTEyMwEB";
  struct Case {
    const char* name;
    const char* command;
    std::vector<std::string> transcript;
    NetError net;
  };
  const Case cases[] = {
      {"taken",
       "echo '  tok-123  '",
       {greeting, sent, "S: A0001 OK [CAPABILITY IMAP4rev1] in", "C: A0002 select velquor-enc",
        "S: A0002 NO [NONEXISTENT] none", "DRAIN 100"},
       NetError::kNone},
      // Refused twice: once more with a new token from the command, then no more.
      {"refused",
       "echo tok-123",
       {greeting, sent, "S: + eyJzdGF0dXMiOiI0MDEifQ==", "C: ",
        "S: A0001 NO [AUTHENTICATIONFAILED] Invalid credentials", "ACCEPT", greeting, sent,
        "S: + eyJzdGF0dXMiOiI0MDEifQ==", "C: ",
        "S: A0001 NO [AUTHENTICATIONFAILED] Invalid credentials", "DRAIN 100"},
       NetError::kAuthFailed},
      {"command fails", "echo tok-123; exit 3", {}, NetError::kNoToken},
      {"command prints nothing", "true", {}, NetError::kNoToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // Without a token no connection is made: there is no server to make it to.
    std::unique_ptr<ScriptedServer> server;
    if (!c.transcript.empty()) server = std::make_unique<ScriptedServer>(c.transcript);
    AccountService service;
    AccountInfo account = Account(server ? server->port() : 1);
    account.pwd.clear();
    account.sign_in = "xoauth2";
    account.token_command = c.command;
    const ServiceResult result = service.Set(account, false);
    if (server) {
      EXPECT_EQ(server->Finish(), "");
    }
    EXPECT_EQ(result.net, c.net);
    std::vector<AccountInfo> accounts;
    ASSERT_TRUE(service.List(accounts).ok());
    ASSERT_EQ(accounts.size(), c.net == NetError::kNone ? 1u : 0u);
    if (!accounts.empty()) {
      EXPECT_EQ(accounts[0].sign_in, "xoauth2");
      EXPECT_EQ(accounts[0].token_command, c.command);
    }
  }
}
