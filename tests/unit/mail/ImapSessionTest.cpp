// The session's rules byte for byte over an in-memory pipe: what the client sends for each call,
// and how it reads whatever the server answers, however the answer is framed or split.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mail/ImapClient.h"
#include "mail/MemoryTransport.h"
#include "support/TempHome.h"
#include "support/TestLog.h"

namespace {

// Every entry gets a CRLF, so an entry ending in a literal's {n} puts the literal's first byte at
// the start of the next entry.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// A client on one end of a pipe; the server's whole answer is in the pipe before the call.
struct Wire {
  // The default chunk is the largest size_t, so a receive is not cut short; a small one splits the
  // answer at arbitrary points. The answer goes in before Attach because Attach reads the
  // greeting, and the short greeting timeout keeps the silent-server case quick. The result is
  // stored rather than asserted, since some tests expect Attach to fail.
  explicit Wire(const std::string& server_says, size_t chunk = static_cast<size_t>(-1)) {
    auto [client_end, server_end] = MemoryTransport::Pair();
    server = std::move(server_end);
    server->SendAll(server_says.data(), server_says.size(), WaitLimit());
    client_end->max_receive = chunk;
    client.connection().io_timeout_ms = 2000;
    client.greeting_timeout_ms = 300;
    attached = client.Attach(std::move(client_end), "memory");
  }
  // Takes the bytes out of the pipe, so a second call gives only what the client has sent since
  // the first.
  std::string Sent() { return server->TakeReceived(); }

  ImapClient client;
  std::unique_ptr<MemoryTransport> server;
  bool attached = false;
};

// Listing the capabilities here spares the client a CAPABILITY command, so the first call a test
// makes goes out as A0001. No AUTH method or LITERAL extension is listed: Login falls back to the
// login command, and an append waits for the server's go-ahead.
const std::string kHello = "* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n";

// Text in a literal is data, whatever it looks like; the answers after it still line up.
TEST(ImapSessionTest, LiteralsAreReadByTheirLength) {
  // Each text imitates something the parser might act on: the tagged end of this command, a
  // closing bracket with mailbox updates, another literal's marker with the next command's answer.
  // The last has no line end, so the closing bracket follows its final byte directly.
  const std::string literals[] = {
      "Subject: x\r\nA0001 OK header done\r\n\r\n",
      ")\r\n* 9 EXPUNGE\r\n* 40 EXISTS\r\n\r\n",
      "X: {12}\r\nA0002 BAD nope\r\n\r\n",
      "no line end at all",
  };
  // A chunk of 1 splits every CRLF, tag and literal size; the larger ones put the cuts elsewhere
  // or let several answers arrive in one receive.
  const size_t chunks[] = {1, 3, 7, 4096};
  for (const std::string& literal : literals) {
    for (size_t chunk : chunks) {
      // The real count, 3, comes before the literal. Were the second literal read as answers, its
      // EXPUNGE and EXISTS would move the count away from 3.
      Wire wire(kHello + "* 3 EXISTS\r\n" + "* 1 FETCH (UID 8 RFC822.HEADER {" +
                    std::to_string(literal.size()) + "}\r\n" + literal + ")\r\n" +
                    Lines({"A0001 OK Fetch completed.", "* 1 FETCH (UID 8)", "* 2 FETCH (UID 9)",
                           "* 3 FETCH (FLAGS (\\Seen) UID 12)", "A0002 OK done"}),
                chunk);
      ASSERT_TRUE(wire.attached);
      std::string header;
      ASSERT_TRUE(wire.client.GetHeader("8", header)) << chunk;
      EXPECT_EQ(header, literal);
      std::set<std::string> uids;
      EXPECT_TRUE(wire.client.FetchUidList(uids));
      EXPECT_EQ(uids, (std::set<std::string>{"8", "9", "12"})) << "the UID may follow FLAGS";
      EXPECT_EQ(wire.client.exists(), 3) << "untagged-looking text in a literal counts nothing";
      EXPECT_EQ(wire.Sent(), "A0001 uid fetch 8 (rfc822.header)\r\nA0002 uid fetch 1:* (uid)\r\n");
    }
  }
}

TEST(ImapSessionTest, MessageBodiesStreamWithoutTheFraming) {
  const std::string body = "Subject: p\r\n\r\nA0001 OK fake\r\n* 2 EXPUNGE\r\n)\r\nlast";
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{65536}}) {
    Wire wire(kHello + "* 1 FETCH (UID 5 RFC822 {" + std::to_string(body.size()) + "}\r\n" + body +
                  " FLAGS (\\Seen))\r\n" + "A0001 OK Fetch completed.\r\n",
              chunk);
    std::string text;
    unsigned counted = 0;
    wire.client.on_downloaded = [&](unsigned n) { counted += n; };
    EXPECT_TRUE(wire.client.FetchMessage("5", text));
    EXPECT_EQ(text, body);
    // The sum must not depend on the chunk size. The body has 49 bytes, so the total is 36 (36.8
    // cut down); scaling and cutting each 1-byte piece by itself would add up to 0, so the
    // fraction has to carry over between calls.
    EXPECT_EQ(counted, static_cast<unsigned>(body.size() * 0.7518796992481203));
    std::vector<std::string> lines;
    Wire again(kHello + "* 1 FETCH (UID 5 RFC822 {" + std::to_string(body.size()) + "}\r\n" + body +
                   ")\r\nA0001 OK done\r\n",
               chunk);
    std::atomic<bool> running{true};
    EXPECT_TRUE(again.client.FetchMessageLines(
        "5",
        [&](std::string_view line) {
          lines.emplace_back(line);
          return true;
        },
        running));
    // Lines come without their CRLF, and the unfinished last one is still handed over. The bracket
    // in this list is the one inside the body; the one that closes the FETCH answer is not passed
    // on.
    EXPECT_EQ(lines, (std::vector<std::string>{"Subject: p", "", "A0001 OK fake", "* 2 EXPUNGE",
                                               ")", "last"}));
  }
}

TEST(ImapSessionTest, AnswersThatBreakTheSession) {
  struct Case {
    const char* name;
    std::string server;
    NetError error;
  };
  // The first three cases must fail on the answer's content alone while the pipe stays open; the
  // last two need the close, as what came before it is valid but unfinished.
  const Case cases[] = {
      {"answer under another tag", kHello + "A0002 OK done\r\n", NetError::kProtocol},
      {"tagged answer without a status", kHello + "A0001 MAYBE\r\n", NetError::kProtocol},
      {"literal larger than any message", kHello + "* 1 FETCH (UID 5 RFC822 {99999999999}\r\n",
       NetError::kProtocol},
      {"peer closes mid-literal", kHello + "* 1 FETCH (UID 5 RFC822 {100}\r\nonly a little",
       NetError::kClosed},
      {"peer closes mid-line", kHello + "* 1 FETCH (UID", NetError::kClosed},
  };
  for (const Case& c : cases) {
    Wire wire(c.server);
    // The peer goes once the command is out, so only the answer is cut short.
    std::thread closer([&] {
      // The body is empty because the condition does the work: it waits for data, takes it, and
      // stops once something has come or a wait gives up after a second.
      while (wire.server->WaitReadable(1000, -1) && wire.Sent().empty()) {
      }
      if (c.error == NetError::kClosed) wire.server->Close();
    });
    std::string text;
    EXPECT_FALSE(wire.client.FetchMessage("5", text)) << c.name;
    EXPECT_FALSE(wire.client.IsConnected()) << c.name;
    EXPECT_EQ(wire.client.error(), c.error) << c.name;
    // The thread uses wire and c by reference, so it must end before this round's objects go.
    closer.join();
  }
  // A tagged OK with no FETCH before it is the server's answer for a UID that does not exist. The
  // call succeeds with empty text, so callers have to check the text to tell this from a message.
  Wire gone(kHello + "A0001 OK Fetch completed.\r\n");
  std::string text;
  EXPECT_TRUE(gone.client.FetchMessage("5", text)) << "no such message is no failure";
  EXPECT_EQ(text, "");
  EXPECT_TRUE(gone.client.IsConnected());
}

TEST(ImapSessionTest, UntaggedAnswersKeepTheMailboxView) {
  // The count runs 4 after the select, 3 after the EXPUNGE, 5 when EXISTS sets it anew, then 2
  // once UIDs 3, 4 and 9 vanish. VANISHED (EARLIER) reports UID 1 as gone but leaves the count
  // alone, because that message was not part of the current 5.
  Wire wire(kHello + Lines({"* 4 EXISTS", "* OK [UIDVALIDITY 77] ok", "* OK [UIDNEXT 12] next",
                            "A0001 OK [READ-WRITE] selected", "* 2 EXPUNGE", "* 5 EXISTS",
                            "* VANISHED 3:4,9", "* VANISHED (EARLIER) 1", "A0002 OK done",
                            "* VANISHED 1:4294967295", "A0003 OK done"}));
  ASSERT_TRUE(wire.client.Select("velquor"));
  EXPECT_EQ(wire.client.exists(), 4);
  EXPECT_EQ(wire.client.uidvalidity(), 77u);
  EXPECT_EQ(wire.client.uidnext(), 12u);
  ASSERT_TRUE(wire.client.Noop());
  EXPECT_EQ(wire.client.exists(), 2) << "5, less the three that vanished since";
  bool complete = true;
  EXPECT_EQ(wire.client.TakeVanished(complete), (std::set<std::string>{"1", "3", "4", "9"}));
  EXPECT_FALSE(complete) << "a plain EXPUNGE does not say which UID went";
  // This answer names a range of over four billion UIDs. Expanding it into a set would exhaust
  // memory, so the set comes back empty and the flag tells the caller not to rely on it.
  ASSERT_TRUE(wire.client.Noop());
  EXPECT_TRUE(wire.client.TakeVanished(complete).empty());
  EXPECT_FALSE(complete) << "a set too large to keep is reported as incomplete";
  EXPECT_EQ(wire.Sent(), "A0001 select velquor\r\nA0002 NOOP\r\nA0003 NOOP\r\n");
}

TEST(ImapSessionTest, LoginSendsAtomsOrQuotedStrings) {
  struct Case {
    std::string user;
    std::string password;
    const char* wire;  // "" when nothing may be sent
  };
  // A plain word goes as it is; a space, quote or backslash forces a quoted string with the last
  // two escaped, and an empty password still needs its pair of quotes. CR, LF and NUL cannot stand
  // in a quoted string, and a line end would let the rest of the password run as a command of its
  // own, so Login fails before sending.
  const Case cases[] = {
      {"user1@example.com", "secret", "A0001 login user1@example.com secret\r\n"},
      {"user1@example.com", "pa ss\"w\\rd",
       "A0001 login user1@example.com \"pa ss\\\"w\\\\rd\"\r\n"},
      {"a b", "", "A0001 login \"a b\" \"\"\r\n"},
      {"user1@example.com", "x\r\nA0002 delete velquor", ""},
      {"user1@example.com", std::string("nul\0x", 5), ""},
  };
  for (const Case& c : cases) {
    Wire wire(kHello + "A0001 OK [CAPABILITY IMAP4rev1] Logged in\r\n");
    // The expected result follows from the expected bytes: an empty text means the call must fail.
    EXPECT_EQ(wire.client.Login(c.user, c.password), c.wire[0] != '\0') << c.wire;
    EXPECT_EQ(wire.Sent(), c.wire);
  }
}

TEST(ImapSessionTest, LoginOutcomes) {
  struct Case {
    const char* name;
    std::string server;
    bool require_tls;
    bool ok;
    NetError error;
    const char* sent;
    const char* has = "";    // known once signed in
    const char* lacks = "";  // said before login only
  };
  // In the first case neither the greeting nor the login answer lists capabilities, so each costs
  // a command. In the second the login answer drops QRESYNC, so no ENABLE follows.
  // AUTHENTICATIONFAILED alone means a wrong password; another code on the NO gives kLoginRefused,
  // so a server that is merely busy does not look like bad credentials. Where login is disabled or
  // TLS cannot be had, the password must not go out, hence the empty sent text.
  const Case cases[] = {
      {"capabilities asked for before and after login, then QRESYNC enabled",
       "* OK ready\r\n" + Lines({"* CAPABILITY IMAP4rev1", "A0001 OK done", "A0002 OK in",
                                 "* CAPABILITY IMAP4rev1 QRESYNC", "A0003 OK done",
                                 "* ENABLED QRESYNC", "A0004 OK enabled"}),
       false, true, NetError::kNone,
       "A0001 CAPABILITY\r\nA0002 login u@x.org pw\r\nA0003 CAPABILITY\r\nA0004 ENABLE "
       "QRESYNC\r\n",
       "QRESYNC"},
      {"the set the login's answer lists replaces the one said before",
       "* OK [CAPABILITY IMAP4rev1 QRESYNC] ready\r\n" +
           Lines({"A0001 OK [CAPABILITY IMAP4rev1 IDLE] in"}),
       false, true, NetError::kNone, "A0001 login u@x.org pw\r\n", "IDLE", "QRESYNC"},
      {"wrong password", kHello + "A0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       false, false, NetError::kAuthFailed, "A0001 login u@x.org pw\r\n"},
      {"refused for another reason", kHello + "A0001 NO [UNAVAILABLE] try later\r\n", false, false,
       NetError::kLoginRefused, "A0001 login u@x.org pw\r\n"},
      {"LOGINDISABLED", "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] no\r\n", false, false,
       NetError::kLoginDisabled, ""},
      {"TLS required, none offered", kHello, true, false, NetError::kTlsRequired, ""},
      {"STARTTLS offered, upgrade fails",
       "* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\nA0001 OK Begin TLS negotiation now\r\n", true,
       false, NetError::kTlsFailed, "A0001 STARTTLS\r\n"},
  };
  for (const Case& c : cases) {
    Wire wire(c.server);
    wire.client.require_tls = c.require_tls;
    EXPECT_EQ(wire.client.Login("u@x.org", "pw"), c.ok) << c.name;
    EXPECT_EQ(wire.client.error(), c.error) << c.name;
    EXPECT_EQ(wire.Sent(), c.sent) << c.name;
    // An empty string means the case makes no claim about capabilities.
    if (*c.has) {
      EXPECT_TRUE(wire.client.HasCapability(c.has)) << c.name;
    }
    if (*c.lacks) {
      EXPECT_FALSE(wire.client.HasCapability(c.lacks)) << c.name;
    }
  }
  // The leading space matches the password as it stands in the login command.
  EXPECT_EQ(TestLogText().find(" pw"), std::string::npos) << "the password is never logged";
}

// Each way of signing in, byte for byte: PLAIN where offered (in the command with SASL-IR,
// else after the empty challenge), the token methods, a token method's refusal (its challenge
// answered so that the server can say NO, its reason kept), and ID once signed in.
TEST(ImapSessionTest, SignInMethods) {
  using Method = SaslSignIn::Method;
  // Used for both token methods: a challenge carrying the reason, then the tagged NO. The server
  // holds the NO back until the challenge is answered, so the client has to send one more line,
  // empty for XOAUTH2 and "AQ==" for OAUTHBEARER.
  const std::string refusal =
      "+ "
      "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8"
      "ifQ==\r\nA0001 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n";
  struct Case {
    const char* name;
    Method method;
    std::string server;
    bool ok;
    const char* sent;
    const char* reason;
  };
  // kPassword takes PLAIN when the server offers it and the login command when it does not, while
  // kLogin uses the command either way. A method asked for by name is not swapped for another: if
  // the server does not list it, Login fails with nothing sent.
  const Case cases[] = {
      {"PLAIN in the command", Method::kPassword,
       "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] hi\r\nA0001 OK [CAPABILITY IMAP4rev1] "
       "in\r\n",
       true, "A0001 AUTHENTICATE PLAIN AHVAeC5vcmcAcHc=\r\n", ""},
      {"PLAIN after the challenge", Method::kPassword,
       "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n+ \r\nA0001 OK [CAPABILITY IMAP4rev1] in\r\n",
       true, "A0001 AUTHENTICATE PLAIN\r\nAHVAeC5vcmcAcHc=\r\n", ""},
      {"LOGIN chosen over PLAIN", Method::kLogin,
       "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\nA0001 OK [CAPABILITY IMAP4rev1] in\r\n", true,
       "A0001 login u@x.org pw\r\n", ""},
      {"PLAIN asked for, not offered", Method::kPlain, kHello, false, "", ""},
      {"ID once signed in (offered only then)", Method::kPassword,
       "* OK [CAPABILITY IMAP4rev1] hi\r\nA0001 OK [CAPABILITY IMAP4rev1 ID] in\r\n* ID (\"name\" "
       "\"x\")\r\n"
       "A0002 OK id\r\n",
       true,
       "A0001 login u@x.org pw\r\nA0002 ID (\"name\" \"velquor\" \"version\" \"" VELQUOR_VERSION
       "\")\r\n",
       ""},
      {"XOAUTH2", Method::kXoauth2,
       "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] hi\r\nA0001 OK [CAPABILITY IMAP4rev1] "
       "in\r\n",
       true, "A0001 AUTHENTICATE XOAUTH2 dXNlcj11QHgub3JnAWF1dGg9QmVhcmVyIHRvawEB\r\n", ""},
      {"XOAUTH2 refused", Method::kXoauth2,
       "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] hi\r\n" + refusal, false,
       "A0001 AUTHENTICATE XOAUTH2 dXNlcj11QHgub3JnAWF1dGg9QmVhcmVyIHRvawEB\r\n\r\n",
       "status 401, schemes bearer, scope https://mail.google.com/"},
      {"OAUTHBEARER refused", Method::kOauthBearer,
       "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=OAUTHBEARER] hi\r\n" + refusal, false,
       "A0001 AUTHENTICATE OAUTHBEARER "
       "bixhPXVAeC5vcmcsAWhvc3Q9bWVtb3J5AXBvcnQ9MAFhdXRoPUJlYXJlciB0b2sBAQ==\r\nAQ==\r\n",
       "status 401, schemes bearer, scope https://mail.google.com/"},
      {"XOAUTH2 not offered", Method::kXoauth2, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n",
       false, "", ""},
  };
  for (const Case& c : cases) {
    Wire wire(c.server);
    wire.client.sign_in = c.method;
    const bool token = SaslSignIn::UsesToken(c.method);
    EXPECT_EQ(wire.client.Login("u@x.org", token ? "tok" : "pw"), c.ok) << c.name;
    EXPECT_EQ(wire.Sent(), c.sent) << c.name;
    EXPECT_EQ(wire.client.challenge_reason(), c.reason) << c.name;
    // An error must be set exactly when the sign-in fails, so a success leaves none behind.
    EXPECT_EQ(wire.client.error() != NetError::kNone, !c.ok) << c.name;
  }
}

TEST(ImapSessionTest, GreetingsThatAreNotImap) {
  struct Case {
    std::string server;
    NetError error;
  };
  // Silence until the greeting timeout and a binary answer both lead to kPlainOnTlsPort. A BYE is
  // the server hanging up, and readable text that is not IMAP is a protocol error. The binary
  // string is given its length because it contains a zero byte.
  const Case cases[] = {
      {"", NetError::kPlainOnTlsPort},
      {std::string("\x15\x03\x03\x00\x02\x02\x46\n", 8), NetError::kPlainOnTlsPort},
      {"* BYE too many connections\r\n", NetError::kClosed},
      {"HTTP/1.1 400 Bad Request\r\n", NetError::kProtocol},
  };
  for (const Case& c : cases) {
    Wire wire(c.server);
    EXPECT_FALSE(wire.attached);
    EXPECT_EQ(wire.client.error(), c.error) << c.server;
  }
}

TEST(ImapSessionTest, AppendFramingAndRefusals) {
  TempHome home;
  WriteWholeFile(home.Path("m.eml"), "hello");
  std::atomic<bool> running{true};
  {
    Wire wire(kHello + "+ go\r\nA0001 OK [APPENDUID 7 3] APPEND completed\r\n");
    EXPECT_TRUE(wire.client.AppendFile("velquor", home.Path("m.eml"), running));
    // {5} counts only the file's bytes; the CRLF after "hello" ends the command line and is not
    // part of the message.
    EXPECT_EQ(wire.Sent(), "A0001 append \"velquor\" {5}\r\nhello\r\n");
  }
  struct Refusal {
    std::string server;
    const char* code;
    bool size;
    bool quota;
    const char* sent;
  };
  // In the first case the NO comes in place of the go-ahead, so the file's bytes are never sent;
  // in those with "+ go" the refusal follows the whole message. LIMIT does not say which limit was
  // hit, so there the wording decides.
  const Refusal refusals[] = {
      {kHello + "A0001 NO [TOOBIG] too large\r\n", "TOOBIG", true, false,
       "A0001 append \"velquor\" {5}\r\n"},
      {kHello + "+ go\r\nA0001 NO [OVERQUOTA] Quota exceeded\r\n", "OVERQUOTA", false, true,
       "A0001 append \"velquor\" {5}\r\nhello\r\n"},
      // Over the announced limit nothing is sent, and no answer is made up for it.
      {"* OK [CAPABILITY IMAP4rev1 APPENDLIMIT=4] hi\r\n", "", true, false, ""},
      // Servers older than the codes say it in words only.
      {kHello + "+ go\r\nA0001 NO Message size exceeds fixed maximum message size\r\n", "", true,
       false, "A0001 append \"velquor\" {5}\r\nhello\r\n"},
      {kHello + "+ go\r\nA0001 NO [LIMIT] Mailbox quota exceeded\r\n", "LIMIT", false, true,
       "A0001 append \"velquor\" {5}\r\nhello\r\n"},
      // A code other than those is not guessed at from words: the size named is the folder's.
      {kHello + "+ go\r\nA0001 NO [TRYCREATE] no folder of that size or quota\r\n", "TRYCREATE",
       false, false, "A0001 append \"velquor\" {5}\r\nhello\r\n"},
  };
  for (const Refusal& r : refusals) {
    Wire wire(r.server);
    EXPECT_FALSE(wire.client.AppendFile("velquor", home.Path("m.eml"), running));
    EXPECT_EQ(wire.client.last_code(), r.code);
    EXPECT_EQ(wire.client.RefusedForSize(), r.size) << r.server;
    EXPECT_EQ(wire.client.RefusedForQuota(), r.quota) << r.server;
    EXPECT_TRUE(wire.client.IsConnected()) << "a refusal leaves the session usable";
    EXPECT_EQ(wire.Sent(), r.sent);
  }
}

// Several headers come in one command: each by the UID its answer names, wherever the UID
// stands; a message left out of the answer and a FETCH for a message not asked for give nothing.
TEST(ImapSessionTest, HeadersOfSeveralMessagesInOneCommand) {
  // UIDs 5 and 9 have their header, one with the UID before the literal and one after it, so a
  // header can be filed only once the whole answer is read. UID 6 was not asked for and UID 7
  // comes without a header, which leaves two entries.
  Wire wire(kHello + Lines({"* 1 FETCH (UID 5 RFC822.HEADER {9}", "Subject:a)",
                            "* 3 FETCH (RFC822.HEADER {9}", "Subject:c UID 9)",
                            "* 2 FETCH (UID 6 RFC822.HEADER {9}", "Subject:x)",
                            "* 4 FETCH (FLAGS (\\Seen) UID 7)", "A0001 OK Fetch completed"}));
  std::map<std::string, std::string> headers;
  // Starts true to show that a successful call clears it.
  bool refused = true;
  ASSERT_TRUE(wire.client.GetHeaders({"5", "7", "9"}, headers, refused));
  EXPECT_FALSE(refused);
  EXPECT_EQ(wire.Sent(), "A0001 uid fetch 5,7,9 (rfc822.header)\r\n");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers["5"], "Subject:a");
  EXPECT_EQ(headers["9"], "Subject:c");
  EXPECT_FALSE(wire.client.GetHeaders({"5", "x"}, headers, refused)) << "not a UID";
}

// A NO after what the server could give (Gmail's answer for a message it cannot read now)
// keeps those headers and leaves the session usable; a BAD is no such answer.
TEST(ImapSessionTest, HeadersBeforeANoAreKept) {
  const struct {
    const char* end;
    bool kept;
  } answers[] = {
      {"A0001 NO Some messages could not be FETCHed (Failure)", true},
      {"A0001 BAD Error in IMAP command", false},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.end);
    Wire wire(kHello + Lines({"* 1 FETCH (UID 5 RFC822.HEADER {9}", "Subject:a)", answer.end}));
    std::map<std::string, std::string> headers;
    bool refused = false;
    // A NO makes the call succeed with refused set, so the caller can keep the headers and deal
    // with the missing ones. After a BAD the call fails, though the header already read stays in
    // the map.
    EXPECT_EQ(wire.client.GetHeaders({"5", "7"}, headers, refused), answer.kept);
    EXPECT_EQ(refused, answer.kept);
    EXPECT_EQ(headers.count("5"), 1u);
    EXPECT_TRUE(wire.client.IsConnected());
  }
}

// Arrival dates come from INTERNALDATE in any zone; a message whose date is missing or
// malformed is left out (the clean-up then never takes it for old).
TEST(ImapSessionTest, ArrivalDates) {
  // 23:30 at +0800 is 15:30 UTC, and midnight at -0130 is 01:30 UTC. The second date pads its
  // one-digit day with a space, as IMAP does, and also puts the UID last.
  Wire wire(kHello + Lines({"* 1 FETCH (UID 5 INTERNALDATE \"15-Dec-2025 23:30:00 +0800\")",
                            "* 2 FETCH (INTERNALDATE \" 1-Jan-2026 00:00:00 -0130\" UID 6)",
                            "* 3 FETCH (UID 7 INTERNALDATE \"31-Foo-2026 00:00:00 +0000\")",
                            "* 4 FETCH (UID 8)", "A0001 OK Fetch completed"}));
  std::map<std::string, int64_t> arrivals;
  ASSERT_TRUE(wire.client.FetchArrivals({"5", "6", "7", "8"}, arrivals));
  // Consecutive UIDs are sent as a range, which keeps the command short for a large mailbox.
  EXPECT_EQ(wire.Sent(), "A0001 uid fetch 5:8 (uid internaldate)\r\n");
  EXPECT_EQ(arrivals, (std::map<std::string, int64_t>{{"5", 1765812600}, {"6", 1767231000}}));

  // In turn: no zone, a zone of two digits, a day and an hour out of range, and text after the
  // zone.
  const char* const malformed[] = {"15-Dec-2025 23:30:00", "15-Dec-2025 23:30:00 +08",
                                   "32-Dec-2025 23:30:00 +0000", "15-Dec-2025 24:30:00 +0000",
                                   "15-Dec-2025 23:30:00 +0000 x"};
  for (const char* text : malformed) {
    int64_t when = 0;
    EXPECT_FALSE(ImapClient::ParseInternalDate(text, when)) << text;
  }
}

// Several whole messages in one command, each by the UID its answer names. Left out: a message
// not asked for, one longer than the limit (read past, the session still usable), and an
// answer with two literals, which is not the form asked for.
TEST(ImapSessionTest, SeveralMessagesInOneFetch) {
  // With a limit of 10 bytes, UID 7's 20 bytes are too long, but they still have to be read off
  // the pipe or the next answer would start in the middle of them. UID 8 is dropped for its two
  // literals and UID 6 was not requested, so only 5 and 9 remain.
  Wire wire(kHello + Lines({"* 1 FETCH (UID 5 BODY[] {6}", "body-5)", "* 3 FETCH (BODY[] {6}",
                            "body-9 UID 9)", "* 2 FETCH (UID 6 BODY[] {6}", "body-6)",
                            "* 4 FETCH (UID 7 BODY[] {20}", "0123456789abcdefghij)",
                            "* 5 FETCH (UID 8 BODY[HEADER] {2}", "h: BODY[] {6}", "body-8)",
                            "A0001 OK Fetch completed", "A0002 OK NOOP completed"}));
  std::map<std::string, std::string> messages;
  ASSERT_TRUE(wire.client.FetchMessages({"5", "7", "8", "9"}, 10, messages));
  EXPECT_EQ(wire.Sent(), "A0001 uid fetch 5,7,8,9 (uid body.peek[])\r\n");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages["5"], "body-5");
  EXPECT_EQ(messages["9"], "body-9");
  EXPECT_TRUE(wire.client.Noop()) << "the session goes on after a message too long to keep";
  // "1:*" is a valid IMAP set, but it would fetch the whole mailbox, so only single numbers are
  // accepted.
  EXPECT_FALSE(wire.client.FetchMessages({"5", "1:*"}, 10, messages)) << "not a UID";
}

// Where the server allows it, a message follows its APPEND line at once (no round trip for the
// continuation, which a slow link feels with every part): any size with LITERAL+, up to 4096
// bytes with LITERAL-; otherwise it waits for the go-ahead.
TEST(ImapSessionTest, AppendsGoWithoutWaitingWhereAllowed) {
  TempHome home;
  std::atomic<bool> running{true};
  struct Case {
    const char* capability;
    size_t size;
    bool at_once;
  } cases[] = {{"LITERAL+", 5, true},     {"LITERAL-", 4096, true},    {"LITERAL-", 4097, false},
               {"LITERAL+", 65537, true}, {"LITERAL+", 3 << 20, true}, {"IDLE", 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.capability) + " " + std::to_string(c.size));
    const std::string body(c.size, 'm');
    WriteWholeFile(home.Path("m.eml"), body);
    const std::string greeting =
        "* OK [CAPABILITY IMAP4rev1 " + std::string(c.capability) + "] hi\r\n";
    // The go-ahead is in the script only where the client has to wait for it; in the other cases
    // the tagged OK is the first thing it reads after the greeting.
    Wire wire(greeting + (c.at_once ? "" : "+ go\r\n") + "A0001 OK APPEND completed\r\n");
    EXPECT_TRUE(wire.client.AppendFile("velquor", home.Path("m.eml"), running));
    // The plus sign tells the server that the bytes follow without a go-ahead.
    const std::string literal = "{" + std::to_string(c.size) + (c.at_once ? "+}" : "}");
    EXPECT_EQ(wire.Sent(), "A0001 append \"velquor\" " + literal + "\r\n" + body + "\r\n");
  }
}

TEST(ImapSessionTest, IdleEndsOnChangeOrWhenAsked) {
  {
    // "Still here" is a keep-alive and must not count as a change; EXISTS does, and makes the
    // client send DONE. The callback keeps returning true, so nothing else can end this IDLE
    // early.
    Wire wire(kHello + Lines({"+ idling", "* OK Still here", "* 7 EXISTS", "A0001 OK Idle done"}));
    bool changed = false;
    EXPECT_TRUE(wire.client.Idle(
        5000, [] { return true; }, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(wire.Sent(), "A0001 IDLE\r\nDONE\r\n");
  }
  Wire wire(kHello + "+ idling\r\n");
  std::atomic<bool> keep{true};
  // Only the stopper thread touches this until the join, so it needs no lock.
  std::string sent;
  std::thread stopper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The flag may be cleared only once IDLE is under way, or the test would not show that a
    // running one can be stopped. The five seconds keep a failure from hanging it.
    while (!wire.client.idling() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    keep = false;
    // DONE may arrive in pieces or together with the IDLE line, so the bytes are gathered until it
    // is complete; the tagged OK may follow only then.
    while (sent.find("DONE\r\n") == std::string::npos && wire.server->WaitReadable(2000, -1))
      sent += wire.Sent();
    std::string done = "A0001 OK Idle completed\r\n";
    wire.server->SendAll(done.data(), done.size(), WaitLimit());
  });
  bool changed = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wire.client.Idle(
      60000, [&] { return keep.load(); }, changed));
  // Far below the 60 seconds allowed, so the return must come from the flag and not from the time
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  stopper.join();
  EXPECT_FALSE(changed);
  EXPECT_EQ(sent, "A0001 IDLE\r\nDONE\r\n");
}

// A server that ends IDLE with BYE (idle sessions are dropped early, and Gmail says "Session
// expired" when it wants a pause): the session ends at once, and the pause it asked for is told.
TEST(ImapSessionTest, ByeDuringIdleEndsTheSession) {
  Wire wire(kHello + Lines({"+ idling", "* BYE Session expired, please login again."}));
  std::vector<ServerPause> told;
  wire.client.on_pause = [&](const ServerPause& pause) { told.push_back(pause); };
  bool changed = false;
  const auto start = std::chrono::steady_clock::now();
  // The callback asks to go on and the limit is a minute, so a quick return can only come from the
  // BYE.
  EXPECT_FALSE(wire.client.Idle(
      60000, [] { return true; }, changed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(wire.client.IsConnected());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].asked);
}

// A server that never answers DONE holds the session for a few seconds, not a command's minute:
// the session goes and the worker goes on.
TEST(ImapSessionTest, IdleWithoutAnAnswerToDoneEndsSoon) {
  Wire wire(kHello + "+ idling\r\n");
  bool changed = true;
  auto start = std::chrono::steady_clock::now();
  // The callback returns false from the start, so DONE goes out soon. The server's end stays open
  // and silent, which leaves the timeout as the only way out.
  EXPECT_FALSE(wire.client.Idle(
      60000, [] { return false; }, changed));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(ImapClient::kDoneTimeoutMs - 500));
  EXPECT_LT(took, std::chrono::milliseconds(ImapClient::kDoneTimeoutMs + 2000));
  EXPECT_FALSE(wire.client.IsConnected());
  EXPECT_EQ(wire.Sent(), "A0001 IDLE\r\nDONE\r\n");
}

TEST(ImapSessionTest, ClearingTheRunFlagEndsAnAppendWithinOneBlock) {
  TempHome home;
  WriteWholeFile(home.Path("big.eml"), std::string(10 * ImapClient::kAppendBlock, 'x'));
  Wire wire(kHello + "+ go\r\n");
  std::atomic<bool> running{true};
  unsigned sent = 0;
  wire.client.on_uploaded = [&](unsigned n) {
    sent += n;
    running = false;
  };
  EXPECT_FALSE(wire.client.AppendFile("velquor", home.Path("big.eml"), running));
  // The callback clears the flag at its first report, so exactly one of the ten blocks may be
  // counted. Uploads are reported in plain bytes, without the scaling used for downloads.
  EXPECT_EQ(sent, ImapClient::kAppendBlock);
  EXPECT_FALSE(wire.client.IsConnected()) << "a literal cut short leaves no usable session";
  // The 40 bytes leave room for the append line before the block: 27 characters plus the digits of
  // the size.
  EXPECT_LE(wire.Sent().size(), ImapClient::kAppendBlock + 40);
}

TEST(ImapSessionTest, FetchToFileStopsWhenTheRunFlagIsCleared) {
  TempHome home;
  std::string body;
  // 19 digits and a CRLF make 21 bytes, and 50 such lines make the 1050 announced below. The chunk
  // is also 21, so one receive brings at most one line's worth.
  for (int i = 0; i < 50; ++i) body += "0123456789012345678\r\n";
  Wire wire(kHello + "* 1 FETCH (UID 5 RFC822 {1050}\r\n" + body + ")\r\nA0001 OK done\r\n", 21);
  std::atomic<bool> running{true};
  int pieces = 0;
  unsigned counted = 0;
  wire.client.on_downloaded = [&](unsigned n) {
    counted += n;
    // The flag is cleared during the third report, so at most 3 * 21 = 63 bytes can reach the
    // file.
    if (++pieces == 3) running = false;
  };
  EXPECT_FALSE(wire.client.FetchMessageToFile("5", home.Path("out.eml"), running));
  size_t kept = ReadWholeFile(home.Path("out.eml")).size();
  EXPECT_GT(kept, 21u) << "what came stays in the file";
  EXPECT_LE(kept, 3u * 21) << "nothing after the stop";
  // The scaled count has to match what was written even after a stop: 63 bytes kept would give 47.
  EXPECT_EQ(counted, static_cast<unsigned>(kept * 0.7518796992481203));
  EXPECT_EQ(wire.client.error(), NetError::kCancelled);
}

}  // namespace
