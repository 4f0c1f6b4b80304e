#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "mail/ImapClient.h"
#include "support/ScriptedServer.h"
#include "support/TempHome.h"
#include "support/TestLog.h"

namespace {

const char* kGreeting = "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready";

struct Session {
  explicit Session(std::vector<std::string> transcript) : server(std::move(transcript)) {
    client.connection().io_timeout_ms = 3000;
    connected = client.Connect("127.0.0.1", server.port(), false);
  }
  ScriptedServer server;
  ImapClient client;
  bool connected = false;
};

TEST(ImapScriptTest, GreetingQuirkDropsTheCrlfAfterTheLiteral) {
  TempHome home;
  WriteWholeFile(home.Path("m.eml"), "hello");
  std::atomic<bool> running{true};
  struct Case {
    const char* greeting;
    bool quirk;
    const char* wire;
  };
  const Case cases[] = {
      {"S: * OK QQMail IMAP4Server ready", true, "tag1 append \"velquor\" {5}\r\nhello"},
      {"S: * OK Dovecot ready", false, "tag1 append \"velquor\" {5}\r\nhello\r\n"},
  };
  for (const Case& c : cases) {
    Session s({c.greeting, "C: tag1 append \"velquor\" {5}", "S: + OK", "C* 5", "DRAIN 150",
               "S: tag1 OK APPEND completed"});
    ASSERT_TRUE(s.connected);
    EXPECT_EQ(s.client.greeting_quirk(), c.quirk);
    EXPECT_TRUE(s.client.AppendFile("velquor", home.Path("m.eml"), running));
    EXPECT_EQ(s.server.Finish(), "");
    EXPECT_EQ(s.server.received(), c.wire) << c.greeting;
  }
}

TEST(ImapScriptTest, LoginSendsAtomsOrQuotedStrings) {
  struct Case {
    std::string user;
    std::string password;
    const char* wire;  // "" when nothing may be sent
  };
  const Case cases[] = {
      {"user1@example.com", "secret", "tag1 login user1@example.com secret"},
      // In a transcript "\\" is one backslash: the wire carries the password's one as two.
      {"user1@example.com", "pa ss\"w\\rd",
       "tag1 login user1@example.com \"pa ss\\\"w\\\\\\\\rd\""},
      {"a b", "", "tag1 login \"a b\" \"\""},
      {"user1@example.com", "x\r\ntag2 delete velquor", ""},
      {"user1@example.com", std::string("nul\0x", 5), ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> transcript = {kGreeting};
    if (c.wire[0] != '\0') {
      transcript.push_back(std::string("C: ") + c.wire);
      transcript.push_back("S: tag1 OK Logged in");
    } else {
      transcript.push_back("DRAIN 100");
    }
    Session s(transcript);
    EXPECT_EQ(s.client.Login(c.user, c.password), c.wire[0] != '\0') << c.wire;
    EXPECT_EQ(s.server.Finish(), "");
    if (c.wire[0] == '\0') {
      EXPECT_EQ(s.server.received(), "") << "nothing crossed the wire";
    }
  }
}

TEST(ImapScriptTest, LoginLogNamesUserAndAnswerOnly) {
  Session s({kGreeting, "C: tag1 login user7@example.com hunter2", "S: * OK still working",
             "S: tag1 NO [AUTHENTICATIONFAILED] Authentication failed."});
  EXPECT_FALSE(s.client.Login("user7@example.com", "hunter2"));
  std::string log = TestLogText();
  EXPECT_NE(log.find("user7@example.com login err,msg:tag1 NO [AUTHENTICATIONFAILED] "
                     "Authentication failed."),
            std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST(ImapScriptTest, CapabilitiesDecideAboutThePassword) {
  {
    Session s({"S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED] no plain login", "DRAIN 100"});
    EXPECT_FALSE(s.client.Login("user1@example.com", "secret"));
    s.server.Finish();
    EXPECT_EQ(s.server.received(), "") << "the password never left";
  }
  {
    Session s({"S: * OK ready", "C: tag1 CAPABILITY", "S: * CAPABILITY IMAP4rev1 LOGINDISABLED",
               "S: tag1 OK done", "DRAIN 100"});
    EXPECT_FALSE(s.client.Login("user1@example.com", "secret"));
    s.server.Finish();
    EXPECT_EQ(s.server.received(), "tag1 CAPABILITY\r\n");
  }
  {
    Session s({"S: * OK ready", "C: tag1 CAPABILITY", "S: * CAPABILITY IMAP4rev1",
               "S: tag1 OK done", "C: tag1 login user1@example.com secret", "S: tag1 OK in"});
    EXPECT_TRUE(s.client.Login("user1@example.com", "secret"));
    EXPECT_EQ(s.server.Finish(), "");
  }
  {
    // STARTTLS offered but the upgrade fails (this peer speaks no TLS): no password in clear.
    Session s({"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready", "C: tag1 STARTTLS",
               "S: tag1 OK Begin TLS negotiation now", "DRAIN 300"});
    EXPECT_FALSE(s.client.Login("user1@example.com", "secret"));
    s.server.Finish();
    EXPECT_EQ(s.server.received().find("secret"), std::string::npos);
  }
}

// Which answers fail which command: the session groups differ in how they find NO and BAD.
TEST(ImapScriptTest, TaggedAnswersPerCommandGroup) {
  TempHome home;
  WriteWholeFile(home.Path("m.eml"), "x");
  std::atomic<bool> running{true};
  struct Command {
    const char* name;
    std::vector<std::string> request;
    std::function<bool(ImapClient&)> run;
  };
  std::set<std::string> uids;
  std::string text;
  const Command commands[] = {
      {"create", {"C: tag1 create velquor"}, [](ImapClient& c) { return c.Create("velquor"); }},
      {"select", {"C: tag1 select velquor"}, [](ImapClient& c) { return c.Select("velquor"); }},
      {"uid list",
       {"C: tag1 uid fetch 1:* (uid)"},
       [&](ImapClient& c) { return c.FetchUidList(uids); }},
      {"delete",
       {"C: tag1 UID STORE 5 +FLAGS (\\Deleted)"},
       [](ImapClient& c) { return c.DeleteMessages({"5"}); }},
      {"fetch",
       {"C: tag1 uid fetch 5 (rfc822)"},
       [&](ImapClient& c) { return c.FetchMessage("5", text); }},
      {"header",
       {"C: tag1 uid fetch 5 (rfc822.header)"},
       [&](ImapClient& c) { return c.GetHeader("5", text); }},
      {"append",
       {"C: tag1 append \"velquor\" {1}", "S: + go", "C* 1", "C: "},
       [&](ImapClient& c) { return c.AppendFile("velquor", home.Path("m.eml"), running); }},
  };
  struct Reply {
    const char* line;
    bool ok;
  };
  const Reply replies[] = {{"tag1 NO [TRYCREATE] no", false}, {"tag1 BAD syntax", false}};
  for (const Command& command : commands) {
    for (const Reply& reply : replies) {
      std::vector<std::string> transcript = {"S: * OK hi"};
      transcript.insert(transcript.end(), command.request.begin(), command.request.end());
      transcript.push_back(std::string("S: ") + reply.line);
      Session s(transcript);
      EXPECT_EQ(command.run(s.client), reply.ok) << command.name << " / " << reply.line;
      EXPECT_EQ(s.server.Finish(), "") << command.name;
    }
  }
}

TEST(ImapScriptTest, UidListKeepsUidFirstAnswersInTextOrder) {
  Session s({kGreeting, "C: tag1 uid fetch 1:* (uid)", "S: * 1 FETCH (UID 17)",
             "S: * 2 FETCH (FLAGS () UID 18)", "S: * 3 FETCH (UID 10)", "S: * 4 FETCH (UID 9)",
             "S: * 5 FETCH (UID 10)", "S: tag1 OK Fetch completed."});
  std::set<std::string> uids;
  EXPECT_TRUE(s.client.FetchUidList(uids));
  EXPECT_EQ(std::vector<std::string>(uids.begin(), uids.end()),
            (std::vector<std::string>{"10", "17", "9"}));
}

TEST(ImapScriptTest, FetchCutsTheClosingParenthesis) {
  struct Case {
    std::vector<std::string> answer;
    std::string text;
  };
  const Case cases[] = {
      {{"S: * 1 FETCH (UID 5 RFC822 {10}", "S: line one", "S: )"}, "line one\r\n"},
      {{"S: * 1 FETCH (UID 5 RFC822 {8}", "S: a", "S: no end)"}, "a\r\nno end"},
      {{"S: * 1 FETCH (UID 5 RFC822 {8}", "S: * star", "S: x", "S: )"}, "x\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> transcript = {kGreeting, "C: tag1 uid fetch 5 (rfc822)"};
    transcript.insert(transcript.end(), c.answer.begin(), c.answer.end());
    transcript.push_back("S: tag1 OK Fetch completed.");
    Session s(transcript);
    std::string text;
    unsigned counted = 0;
    s.client.on_downloaded = [&](unsigned n) { counted += n; };
    EXPECT_TRUE(s.client.FetchMessage("5", text));
    EXPECT_EQ(text, c.text);
    EXPECT_GT(counted, 0u);
  }
}

TEST(ImapScriptTest, FetchToFileStopsWhenTheRunFlagIsCleared) {
  TempHome home;
  std::vector<std::string> transcript = {kGreeting, "C: tag1 uid fetch 5 (rfc822)",
                                         "S: * 1 FETCH (UID 5 RFC822 {1000}"};
  for (int i = 0; i < 50; ++i) transcript.push_back("S: 0123456789012345678");
  transcript.push_back("S: )");
  transcript.push_back("S: tag1 OK done");
  Session s(transcript);
  std::atomic<bool> running{true};
  int lines = 0;
  s.client.on_downloaded = [&](unsigned n) {
    EXPECT_EQ(n, static_cast<unsigned>(21 * 0.7518796992481203));
    if (++lines == 3) running = false;
  };
  EXPECT_FALSE(s.client.FetchMessageToFile("5", home.Path("out.eml"), running));
  EXPECT_EQ(ReadWholeFile(home.Path("out.eml")).size(), 3u * 21);
}

TEST(ImapScriptTest, DeleteStopsAtTheFirstFailure) {
  Session s({kGreeting, "C: tag1 UID STORE 1 +FLAGS (\\Deleted)",
             "S: * 1 FETCH (FLAGS (\\Deleted))", "S: tag1 OK Store completed.", "C: tag1 EXPUNGE",
             "S: * 1 EXPUNGE", "S: tag1 OK Expunge completed.",
             "C: tag1 UID STORE 2 +FLAGS (\\Deleted)", "S: tag1 NO failed", "DRAIN 100"});
  EXPECT_FALSE(s.client.DeleteMessages({"1", "2", "3"}));
  EXPECT_EQ(s.server.Finish(), "");
  EXPECT_EQ(s.server.received().find("STORE 3"), std::string::npos);
  Session empty({kGreeting, "DRAIN 50"});
  EXPECT_TRUE(empty.client.DeleteMessages({}));
  EXPECT_FALSE(empty.client.DeleteMessages({"1 2"})) << "a UID is a number, nothing else";
  empty.server.Finish();
  EXPECT_EQ(empty.server.received(), "");
}

TEST(ImapScriptTest, AppendRefusals) {
  TempHome home;
  WriteWholeFile(home.Path("empty.eml"), "");
  WriteWholeFile(home.Path("m.eml"), "abc");
  std::atomic<bool> running{true};
  {
    Session s({kGreeting, "DRAIN 100"});
    EXPECT_FALSE(s.client.AppendFile("velquor", home.Path("empty.eml"), running));
    EXPECT_FALSE(s.client.AppendFile("velquor", home.Path("missing.eml"), running));
    s.server.Finish();
    EXPECT_EQ(s.server.received(), "") << "nothing is sent for an empty or missing file";
  }
  Session s({kGreeting, "C: tag1 append \"velquor\" {3}", "S: tag1 NO [OVERQUOTA] full"});
  EXPECT_FALSE(s.client.AppendFile("velquor", home.Path("m.eml"), running));
  std::string log = TestLogText();
  EXPECT_NE(log.find(" " + home.Path("empty.eml") + " flen<=0 error"), std::string::npos);
  EXPECT_NE(log.find("open " + home.Path("missing.eml") + " error"), std::string::npos);
  EXPECT_NE(log.find("append error,res=tag1 NO [OVERQUOTA] full"), std::string::npos);
}

TEST(ImapScriptTest, ClearingTheRunFlagEndsAnAppendWithinOneBlock) {
  TempHome home;
  WriteWholeFile(home.Path("big.eml"), std::string(10 * ImapClient::kAppendBlock, 'x'));
  Session s({kGreeting, "C: tag1 append \"velquor\" {655360}", "S: + go", "DRAIN 300"});
  std::atomic<bool> running{true};
  unsigned sent = 0;
  s.client.on_uploaded = [&](unsigned n) {
    sent += n;
    running = false;
  };
  EXPECT_FALSE(s.client.AppendFile("velquor", home.Path("big.eml"), running));
  EXPECT_EQ(sent, ImapClient::kAppendBlock);
  s.server.Finish();
  EXPECT_LE(s.server.received().size(), ImapClient::kAppendBlock + 40);
}

TEST(ImapScriptTest, HeaderPaths) {
  {
    Session s({kGreeting, "C: tag1 uid fetch 8 (rfc822.header)",
               "S: * 1 FETCH (UID 8 RFC822.HEADER {20}", "S: Subject: x", "S: X-a: b",
               "S: ", "S: )", "S: tag1 OK done"});
    std::string header;
    EXPECT_TRUE(s.client.GetHeader("8", header));
    EXPECT_EQ(header, "Subject: x\r\nX-a: b\r\n\r\n");
  }
  // The provider's server: the whole message up to the empty line, then a fresh session.
  Session s({kGreeting, "C: tag1 login user1@qq.com secret", "S: tag1 OK in",
             "C: tag1 uid fetch 8 (rfc822)", "S: * 1 FETCH (UID 8 RFC822 {100}", "S: Subject: x",
             "S: ", "S: body that is never read", "ACCEPT", kGreeting,
             "C: tag1 login user1@qq.com secret", "S: tag1 OK in", "C: tag1 select velquor",
             "S: tag1 OK selected"});
  s.client.provider_domain = "qq.com";
  ASSERT_TRUE(s.client.Login("user1@qq.com", "secret"));
  std::string header;
  EXPECT_TRUE(s.client.GetHeader("8", header));
  EXPECT_EQ(header, "Subject: x\r\n\r\n");
  EXPECT_TRUE(s.client.IsConnected());
  EXPECT_EQ(s.server.Finish(), "");
}

}  // namespace
