/*
 * Runs the IMAP client over a real loopback connection against a server that plays a fixed
 * transcript, and checks both what the client returns and the bytes it sent. A test writes the
 * transcript first, opens a Session on it, calls the client, and then calls Finish, where an empty
 * string means the script was kept. The received bytes are read after Finish, when the exchange is
 * over. Tags count up from A0001 on every new connection, so an additional or missing command
 * shifts all later tags and breaks the script. The test of UidSets needs no server and checks the
 * splitting of UIDs alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

#include "mail/ImapClient.h"
#include "support/ScriptedServer.h"
#include "support/TempHome.h"
#include "support/TestLog.h"

namespace {

// The greeting announces neither UIDPLUS nor MOVE, so deletes in a session opened with it end in a
// plain EXPUNGE.
const char* kGreeting = "S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready";

// A connected pair of server and client for one transcript. The server is declared first because
// members are built in that order and destroyed in reverse: its port must exist before the client
// connects, and the client goes away before the server does.
struct Session {
  explicit Session(std::vector<std::string> transcript) : server(std::move(transcript)) {
    // Both limits are set before Connect so that they already hold for the connection and the
    // greeting. A script that leaves the client waiting then fails in about three seconds.
    client.connection().io_timeout_ms = 3000;
    client.connection().connect_timeout_ms = 3000;
    connected = client.Connect("127.0.0.1", server.port(), false);
  }
  ScriptedServer server;
  ImapClient client;
  // The outcome is stored because a fatal gtest assertion can't be used in a constructor; the test
  // itself has to check it.
  bool connected = false;
};

TEST(ImapScriptTest, GreetingQuirkDropsTheCrlfAfterTheLiteral) {
  TempHome home;
  WriteWholeFile(home.Path("m.eml"), "hello");
  // AppendFile takes this flag along with the file. Nothing here clears it, so the append runs to
  // its end.
  std::atomic<bool> running{true};
  struct Case {
    const char* greeting;
    bool quirk;
    const char* wire;
  };
  // The file holds "hello", hence the {5}. With the first greeting the command ends with the
  // literal's fifth byte; with the second a CRLF must still follow to close the command line.
  const Case cases[] = {
      {"S: * OK QQMail IMAP4Server ready", true, "A0001 append \"velquor\" {5}\r\nhello"},
      {"S: * OK Dovecot ready", false, "A0001 append \"velquor\" {5}\r\nhello\r\n"},
  };
  for (const Case& c : cases) {
    // The script takes exactly the five bytes of the literal and then drains the connection before
    // it answers. The step accepts a CRLF or nothing, so both rows can share one script, and the
    // comparison with wire below tells them apart.
    Session s({c.greeting, "C: A0001 append \"velquor\" {5}", "S: + OK", "C* 5", "DRAIN 150",
               "S: A0001 OK APPEND completed"});
    ASSERT_TRUE(s.connected);
    EXPECT_EQ(s.client.quirks().literal_ends_append, c.quirk);
    EXPECT_TRUE(s.client.AppendFile("velquor", home.Path("m.eml"), running));
    EXPECT_EQ(s.server.Finish(), "");
    EXPECT_EQ(s.server.received(), c.wire) << c.greeting;
  }
}

// The untagged OK comes before the real answer and must be neither taken for success nor logged as
// the answer. The test looks for one log entry with the user and the tagged line, then for the
// password anywhere in the log.
TEST(ImapScriptTest, LoginLogNamesUserAndAnswerOnly) {
  Session s({kGreeting, "C: A0001 login user7@example.com hunter2", "S: * OK still working",
             "S: A0001 NO [AUTHENTICATIONFAILED] Authentication failed."});
  EXPECT_FALSE(s.client.Login("user7@example.com", "hunter2"));
  // The address user7 appears in no other test of this file, so an entry left by another login
  // can't satisfy the search.
  std::string log = TestLogText();
  EXPECT_NE(log.find("user7@example.com login err,msg:A0001 NO [AUTHENTICATIONFAILED] "
                     "Authentication failed."),
            std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST(ImapScriptTest, CapabilitiesDecideAboutThePassword) {
  {
    // LOGINDISABLED is already in the greeting, so Login must give up without sending a single
    // byte.
    Session s({"S: * OK [CAPABILITY IMAP4rev1 LOGINDISABLED] no plain login", "DRAIN 100"});
    EXPECT_FALSE(s.client.Login("user1@example.com", "secret"));
    s.server.Finish();
    EXPECT_EQ(s.server.received(), "") << "the password never left";
  }
  {
    // This greeting says nothing about capabilities, so the client has to ask before it decides.
    // The question is then all it sends.
    Session s({"S: * OK ready", "C: A0001 CAPABILITY", "S: * CAPABILITY IMAP4rev1 LOGINDISABLED",
               "S: A0001 OK done", "DRAIN 100"});
    EXPECT_FALSE(s.client.Login("user1@example.com", "secret"));
    s.server.Finish();
    EXPECT_EQ(s.server.received(), "A0001 CAPABILITY\r\n");
  }
  {
    // The same question without LOGINDISABLED in the answer: the login follows as the second
    // command, under tag A0002.
    Session s({"S: * OK ready", "C: A0001 CAPABILITY", "S: * CAPABILITY IMAP4rev1",
               "S: A0001 OK done", "C: A0002 login user1@example.com secret",
               "S: A0002 OK [CAPABILITY IMAP4rev1] in"});
    EXPECT_TRUE(s.client.Login("user1@example.com", "secret"));
    EXPECT_EQ(s.server.Finish(), "");
  }
  {
    // STARTTLS offered but the upgrade fails (this peer speaks no TLS): no password in clear.
    Session s({"S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready", "C: A0001 STARTTLS",
               "S: A0001 OK Begin TLS negotiation now", "DRAIN 300"});
    EXPECT_FALSE(s.client.Login("user1@example.com", "secret"));
    s.server.Finish();
    // The received bytes are searched and not compared as a whole, because an attempted TLS
    // handshake may follow the STARTTLS line and its bytes are not fixed.
    EXPECT_EQ(s.server.received().find("secret"), std::string::npos);
  }
}

// Which answers fail which command: the session groups differ in how they find NO and BAD.
TEST(ImapScriptTest, TaggedAnswersPerCommandGroup) {
  TempHome home;
  WriteWholeFile(home.Path("m.eml"), "x");
  std::atomic<bool> running{true};
  // One client call and the script steps that come before its tagged answer. The answer itself is
  // added in the loop, so that each command meets each reply.
  struct Command {
    const char* name;
    std::vector<std::string> request;
    std::function<bool(ImapClient&)> run;
  };
  // The lambdas below write their results here through references, so both must be declared before
  // the table. Only the return value of a command is checked, not what it leaves in them.
  std::set<std::string> uids;
  std::string text;
  // For the append the steps are the command, the server's go-ahead, one byte of literal and an
  // empty line, which is the CRLF that closes the command. The delete lists only its STORE: once
  // that is refused no EXPUNGE may follow.
  const Command commands[] = {
      {"create", {"C: A0001 create velquor"}, [](ImapClient& c) { return c.Create("velquor"); }},
      {"select", {"C: A0001 select velquor"}, [](ImapClient& c) { return c.Select("velquor"); }},
      {"uid list",
       {"C: A0001 uid fetch 1:* (uid)"},
       [&](ImapClient& c) { return c.FetchUidList(uids); }},
      {"delete",
       {"C: A0001 UID STORE 5 +FLAGS.SILENT (\\Deleted)"},
       [](ImapClient& c) { return c.DeleteMessages({"5"}); }},
      {"fetch",
       {"C: A0001 uid fetch 5 (body.peek[])"},
       [&](ImapClient& c) { return c.FetchMessage("5", text); }},
      {"header",
       {"C: A0001 uid fetch 5 (rfc822.header)"},
       [&](ImapClient& c) { return c.GetHeader("5", text); }},
      {"append",
       {"C: A0001 append \"velquor\" {1}", "S: + go", "C* 1", "C: "},
       [&](ImapClient& c) { return c.AppendFile("velquor", home.Path("m.eml"), running); }},
  };
  struct Reply {
    const char* line;
    bool ok;
  };
  // NO comes with a code and BAD without one, and each must make every command in the table return
  // false.
  const Reply replies[] = {{"A0001 NO [TRYCREATE] no", false}, {"A0001 BAD syntax", false}};
  for (const Command& command : commands) {
    for (const Reply& reply : replies) {
      std::vector<std::string> transcript = {"S: * OK hi"};
      transcript.insert(transcript.end(), command.request.begin(), command.request.end());
      transcript.push_back(std::string("S: ") + reply.line);
      // A fresh session per pair keeps the tag at A0001, which the requests and both replies have
      // written into them.
      Session s(transcript);
      EXPECT_EQ(command.run(s.client), reply.ok) << command.name << " / " << reply.line;
      EXPECT_EQ(s.server.Finish(), "") << command.name;
    }
  }
}

// Deletes go in ranges: UID EXPUNGE of exactly those messages where the server has UIDPLUS, a
// plain EXPUNGE otherwise; a refusal stops before anything else is sent.
TEST(ImapScriptTest, DeletesGoInRanges) {
  const std::string uidplus = "S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] hi";
  struct Case {
    const char* name;
    std::vector<std::string> transcript;
    bool ok;
  };
  const Case cases[] = {
      {"uidplus",
       {uidplus, "C: A0001 UID STORE 1:3,5,7:9 +FLAGS.SILENT (\\Deleted)", "S: A0001 OK stored",
        "C: A0002 UID EXPUNGE 1:3,5,7:9", "S: * VANISHED 1:3,5,7:9", "S: A0002 OK expunged"},
       true},
      {"plain",
       {kGreeting, "C: A0001 UID STORE 1:3,5,7:9 +FLAGS.SILENT (\\Deleted)", "S: A0001 OK stored",
        "C: A0002 EXPUNGE", "S: * 1 EXPUNGE", "S: A0002 OK expunged"},
       true},
      {"refused",
       {uidplus, "C: A0001 UID STORE 1:3,5,7:9 +FLAGS.SILENT (\\Deleted)", "S: A0001 NO failed",
        "DRAIN 100"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.transcript);
    // The UIDs come unsorted and with 2 given twice. Sorted and without the duplicate they are 1,
    // 2, 3, 5, 7, 8, 9, which is written as 1:3,5,7:9.
    EXPECT_EQ(s.client.DeleteMessages({"9", "1", "2", "3", "5", "7", "8", "2"}), c.ok);
    EXPECT_EQ(s.server.Finish(), "");
    // An EXPUNGE after a refused STORE would remove whatever else is marked as deleted, so the
    // word may appear only where the call succeeds. The drain in the refused row gives such a
    // command time to show up.
    EXPECT_EQ(s.server.received().find("EXPUNGE") != std::string::npos, c.ok);
  }
  Session empty({kGreeting, "DRAIN 50"});
  EXPECT_TRUE(empty.client.DeleteMessages({}));
  // One bad entry refuses the whole list before anything is sent, the valid "1" included; the
  // check on the received bytes below proves it for both calls.
  EXPECT_FALSE(empty.client.DeleteMessages({"1", "1 2"})) << "a UID is a number, nothing else";
  empty.server.Finish();
  EXPECT_EQ(empty.server.received(), "");
}

// Where expunging only hides a message (Gmail), deletes move the messages to the trash, found by
// its special use whatever its name, and expunge exactly the UIDs they got there (COPYUID, told
// before the tagged answer or in it); the storage mailbox is selected again. Without a trash
// the messages are expunged where they are.
TEST(ImapScriptTest, DeletesLeaveThroughTheTrashWhereExpungeOnlyHides) {
  // The common start of all rows: select, then a LIST whose answer is left open. A row's own steps
  // continue it with or without a trash mailbox and then send the tagged A0002.
  const std::vector<std::string> selected = {
      "S: * OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE X-GM-EXT-1] hi",
      "C: A0001 select velquor",
      "S: * 9 EXISTS",
      "S: A0001 OK [READ-WRITE] selected",
      "C: A0002 LIST \"\" \"*\"",
      "S: * LIST (\\\\HasNoChildren) \"/\" INBOX"};
  // The common end of the rows with a trash, following their MOVE under A0003. COPYUID pairs 1:3,5
  // with 40:43, so message 5 became 43, and only these four new UIDs may be expunged from the
  // trash.
  const std::vector<std::string> emptied = {"C: A0004 select \"[Gmail]/Bin\"",
                                            "S: A0004 OK selected",
                                            "C: A0005 UID STORE 40:43 +FLAGS.SILENT (\\\\Deleted)",
                                            "S: A0005 OK stored",
                                            "C: A0006 UID EXPUNGE 40:43",
                                            "S: A0006 OK expunged",
                                            "C: A0007 select velquor",
                                            "S: * 5 EXISTS",
                                            "S: A0007 OK selected"};
  struct Case {
    const char* name;
    std::vector<std::string> steps;
  };
  // The first two rows give the same COPYUID once in an untagged line and once in the tagged
  // answer. The second also sends the mailbox name as a literal of 11 bytes, the length of
  // [Gmail]/Bin, and lists the trash flag first, so neither the form of the name nor the order of
  // flags may matter.
  const Case cases[] = {
      {"untagged copyuid",
       {"S: * LIST (\\\\HasNoChildren \\\\Trash) \"/\" \"[Gmail]/Bin\"", "S: A0002 OK listed",
        "C: A0003 UID MOVE 1:3,5 \"[Gmail]/Bin\"", "S: * OK [COPYUID 3 1:3,5 40:43] moved",
        "S: * VANISHED 1:3,5", "S: A0003 OK done"}},
      {"tagged copyuid, name in a literal",
       {"S: * LIST (\\\\Trash \\\\HasNoChildren) \"/\" {11}\r\n[Gmail]/Bin", "S: A0002 OK listed",
        "C: A0003 UID MOVE 1:3,5 \"[Gmail]/Bin\"", "S: * 1 EXPUNGE",
        "S: A0003 OK [COPYUID 3 1:3,5 40:43] done"}},
      {"no trash",
       {"S: A0002 OK listed", "C: A0003 UID STORE 1:3,5 +FLAGS.SILENT (\\\\Deleted)",
        "S: A0003 OK stored", "C: A0004 UID EXPUNGE 1:3,5", "S: A0004 OK expunged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> transcript = selected;
    transcript.insert(transcript.end(), c.steps.begin(), c.steps.end());
    // The row's name decides which ending the script gets, so renaming the last row means changing
    // this text too.
    const bool through_trash = std::string(c.name) != "no trash";
    if (through_trash) transcript.insert(transcript.end(), emptied.begin(), emptied.end());
    Session s(transcript);
    ASSERT_TRUE(s.client.Select("velquor"));
    EXPECT_TRUE(s.client.DeleteMessages({"1", "2", "3", "5"}));
    EXPECT_EQ(s.server.Finish(), "");
    if (through_trash) {
      // The first select reported 9 messages and the last one 5, so the count must come from the
      // renewed select of the storage mailbox.
      EXPECT_EQ(s.client.exists(), 5);
    }
    bool complete = true;
    s.client.TakeVanished(complete);
    // The two values must be opposite: after the trash detour complete has to turn false, and
    // without a trash it has to stay true.
    EXPECT_NE(complete, through_trash) << "the scan must list what the trash detour hid";
  }
}

// Thousands of scattered UIDs against a server that refuses commands over 10 KB: every command
// stays under it, and every UID is deleted.
TEST(ImapScriptTest, DeletesStayUnderATenKilobyteCommandLimit) {
  // The UIDs run from 100000 to 111997 in steps of 3, so no two are neighbours and no range can
  // shorten the list. At six digits and a comma each they need about 28,000 characters, far more
  // than one command may have.
  std::vector<std::string> uids, transcript = {"S: * OK [CAPABILITY IMAP4rev1 UIDPLUS] hi"};
  std::set<unsigned long long> wanted;
  for (unsigned long long uid = 100000; uids.size() < 4000; uid += 3) {
    uids.push_back(std::to_string(uid));
    wanted.insert(uid);
  }
  int tag = 0;
  // Adds the steps for one command: the size limit, then an OK under the next tag. The command's
  // text is not scripted, because the UIDs sent are read from the received bytes afterwards.
  auto answer = [&] {
    char line[32];
    snprintf(line, sizeof line, "S: A%04d OK done", ++tag);
    transcript.push_back("CMAX 10240");
    transcript.push_back(line);
  };
  // Each set goes in a STORE and an EXPUNGE; how many sets there are is the client's to say.
  const size_t commands =
      2 * ImapClient::UidSets({wanted.begin(), wanted.end()}, ImapClient::kMaxSetChars).size();
  for (size_t i = 0; i < commands; ++i) answer();
  Session s(transcript);
  EXPECT_TRUE(s.client.DeleteMessages(uids));
  EXPECT_EQ(s.server.Finish(), "");
  std::set<unsigned long long> deleted;
  std::istringstream lines(s.server.received());
  for (std::string line; std::getline(lines, line);) {
    // Only the EXPUNGE lines are counted, since the STORE lines name the same UIDs. The 12 below
    // is the length of the searched text, so the two must change together.
    const size_t at = line.find("UID EXPUNGE ");
    if (at == std::string::npos) continue;
    std::istringstream ranges(line.substr(at + 12));
    for (std::string range; std::getline(ranges, range, ',');) {
      // stoull stops at the first character that is no digit, so it reads the start of a range up
      // to its colon and ignores the CR that getline leaves at the end of the line.
      const unsigned long long first = std::stoull(range);
      const size_t colon = range.find(':');
      const unsigned long long last =
          colon == std::string::npos ? first : std::stoull(range.substr(colon + 1));
      for (unsigned long long uid = first; uid <= last; ++uid) deleted.insert(uid);
    }
  }
  // Equality of the sets finds both a UID that was left out and one that was never asked for.
  EXPECT_EQ(deleted, wanted);
}

// Thousands of scattered UIDs: every one in exactly one set, no set longer than asked.
TEST(ImapScriptTest, UidSetsStayShort) {
  // Values from 4000000000 up lie beyond a signed 32-bit number. The odd one is added last, so the
  // input is also out of order and UidSets has to sort it before it can form the range.
  std::vector<unsigned long long> uids;
  for (unsigned long long uid = 4000000000ULL; uids.size() < 5000; uid += 2) uids.push_back(uid);
  uids.push_back(4000000001ULL);  // joins the first two into a range
  const std::vector<std::string> sets = ImapClient::UidSets(uids, ImapClient::kMaxSetChars);
  EXPECT_GT(sets.size(), 5u);
  // A vector and not a set, so that a UID covered twice stays visible in the comparison.
  std::vector<unsigned long long> covered;
  for (const std::string& set : sets) {
    EXPECT_LE(set.size(), ImapClient::kMaxSetChars);
    size_t start = 0;
    while (start < set.size()) {
      size_t end = set.find(',', start);
      if (end == std::string::npos) end = set.size();
      const std::string range = set.substr(start, end - start);
      const size_t colon = range.find(':');
      // Without a colon the length is npos, and substr then returns the whole text, so a single
      // UID needs no branch of its own here.
      const unsigned long long first = std::stoull(range.substr(0, colon));
      const unsigned long long last =
          colon == std::string::npos ? first : std::stoull(range.substr(colon + 1));
      for (unsigned long long uid = first; uid <= last; ++uid) covered.push_back(uid);
      start = end + 1;
    }
  }
  // Only the input is sorted. The covered UIDs keep the order in which they were read, so the sets
  // must also ascend from one to the next.
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(covered, uids);
  EXPECT_EQ(sets[0].rfind("4000000000:4000000002,4000000004,", 0), 0u) << sets[0].substr(0, 60);
}

TEST(ImapScriptTest, HeaderPaths) {
  {
    // The 22 bytes are "Subject: x" with CRLF (12), "X-a: b" with CRLF (8) and the empty line (2).
    // The closing parenthesis comes after them and must not end up in the header.
    Session s({kGreeting, "C: A0001 uid fetch 8 (rfc822.header)",
               "S: * 1 FETCH (UID 8 RFC822.HEADER {22}", "S: Subject: x", "S: X-a: b",
               "S: ", "S: )", "S: A0001 OK done"});
    std::string header;
    EXPECT_TRUE(s.client.GetHeader("8", header));
    EXPECT_EQ(header, "Subject: x\r\nX-a: b\r\n\r\n");
  }
  // The provider's server: the whole message up to the empty line, then a fresh session signed
  // in the same way (PLAIN, which the greeting offers).
  const std::vector<std::string> sign_in = {
      "C: A0001 AUTHENTICATE PLAIN", "S: + ",
      "C: AHVzZXIxQHFxLmNvbQBzZWNyZXQ=", "S: A0001 OK [CAPABILITY IMAP4rev1] in"};
  std::vector<std::string> transcript = {kGreeting};
  transcript.insert(transcript.end(), sign_in.begin(), sign_in.end());
  // The literal announces 100 bytes but the script sends only 39, so a client that waited for all
  // of it would run into its timeout. Stopping at the empty line leaves the rest of the literal
  // pending on that connection, which is why a new one is accepted next.
  for (const char* step :
       {"C: A0002 select velquor", "S: A0002 OK selected", "C: A0003 uid fetch 8 (body.peek[])",
        "S: * 1 FETCH (UID 8 RFC822 {100}", "S: Subject: x", "S: ", "S: body that is never read",
        "ACCEPT", kGreeting})
    transcript.push_back(step);
  transcript.insert(transcript.end(), sign_in.begin(), sign_in.end());
  // The new session has no mailbox selected, so the client must select the earlier one again
  // before it returns; otherwise the caller's next command would fail.
  transcript.push_back("C: A0002 select velquor");
  transcript.push_back("S: A0002 OK selected");
  Session s(transcript);
  // Has to be set before Login, because the quirk is decided from the address used to sign in, and
  // it equals the part after the @ there.
  s.client.provider_domain = "qq.com";
  ASSERT_TRUE(s.client.Login("user1@qq.com", "secret"));
  ASSERT_TRUE(s.client.Select("velquor"));
  std::string header;
  EXPECT_TRUE(s.client.GetHeader("8", header));
  EXPECT_EQ(header, "Subject: x\r\n\r\n");
  // The caller must get back a usable session, not the one given up in the middle of a literal.
  EXPECT_TRUE(s.client.IsConnected());
  EXPECT_EQ(s.server.Finish(), "");
}

}  // namespace
