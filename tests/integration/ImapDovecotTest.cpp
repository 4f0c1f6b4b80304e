// The IMAP session against a real Dovecot: plain, STARTTLS and implicit TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "mail/ImapClient.h"
#include "message/EmlReader.h"
#include "message/EmlWriter.h"
#include "support/DovecotServer.h"
#include "support/TempHome.h"
#include "support/TestLog.h"

namespace {

// Drives ImapClient against a live Dovecot server and checks what it returns, logs and leaves in
// the mailbox. The parameterised tests run once per connection mode: the fixture loads the
// server's settings, picks the port for the mode, logs in and selects "velquor", creating it if
// needed. Messages come either from a file made by EmlWriter or from an in-memory source that can
// fail on purpose. The ImapTlsTest cases stand outside the modes and check how failed connections
// and refused certificates are reported.
enum class Mode { kPlain, kStartTls, kTls };

struct ModeCase {
  Mode mode;
  const char* name;
  int first_user;  // each mode works in mailboxes of its own
};

void PrintTo(const ModeCase& mode, std::ostream* out) { *out << mode.name; }

class ImapDovecotTest : public ::testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Load(error)) << error;
  }

  int Port() const {
    switch (GetParam().mode) {
      case Mode::kPlain:
        return server_.plain_port;
      case Mode::kStartTls:
        return server_.starttls_port;
      case Mode::kTls:
        return server_.tls_port;
    }
    return 0;
  }

  bool Open(ImapClient& client, const std::string& user,
            const std::string& password = DovecotServer::kPassword) {
    // Only implicit TLS is requested at connect time. A STARTTLS session connects in the clear and
    // is upgraded during Login, so certificate errors there surface from Login.
    return client.Connect("localhost", Port(), GetParam().mode == Mode::kTls) &&
           client.Login(user, password);
  }

  // A logged-in session with "velquor" created and selected.
  void OpenMailbox(ImapClient& client, int user) {
    // The number is an offset within the mode's own range: user 2 under STARTTLS is 11 + 2 = 13.
    ASSERT_TRUE(Open(client, DovecotServer::User(GetParam().first_user + user)));
    // Select is tried first so that a second session for the same user finds the mailbox with its
    // messages still in it.
    if (!client.Select("velquor")) {
      ASSERT_TRUE(client.Create("velquor"));
      ASSERT_TRUE(client.Select("velquor"));
    }
  }

  // The attachment is size bytes of 'q' plus "end", hence size + 3 in the metadata: 3 * 1048576
  // gives 3145731.
  std::string WriteMessage(const TempHome& home, int size) {
    WriteWholeFile(home.Path("part.bin"), std::string(static_cast<size_t>(size), 'q') + "end");
    FileInfo info;
    info.name = "三 MB.bin";
    info.file_id = 3;
    info.part = info.total_part = info.kind = 1;
    info.size = info.total_size = size + 3;
    info.md5 = "abc";
    info.from = info.to = "user@example.com";
    info.local_path = home.Path("part.bin");
    long long length = 0;
    // EXPECT, because ASSERT macros return without a value and cannot be used in a function that
    // returns a string.
    EXPECT_TRUE(EmlWriter(info).SaveToEml(home.Path("m.eml"), length));
    return ReadWholeFile(home.Path("m.eml"));
  }

  DovecotServer server_;
  std::atomic<bool> running_{true};
};

TEST_P(ImapDovecotTest, LoginAcceptedAndRefused) {
  ImapClient good;
  ASSERT_TRUE(Open(good, DovecotServer::User(GetParam().first_user)));
  EXPECT_EQ(good.connection().IsTls(), GetParam().mode != Mode::kPlain)
      << "the password travels in TLS whenever the server offers it";
  ImapClient bad;
  EXPECT_FALSE(Open(bad, DovecotServer::User(GetParam().first_user), "wrong-Pa55"));
  ImapClient quoted;
  EXPECT_TRUE(Open(quoted, DovecotServer::kQuoteUser, DovecotServer::kQuotePassword));

  // Read after all three logins, so the searches below cover the accepted, refused and quoted
  // attempts alike.
  std::string log = TestLogText();
  EXPECT_EQ(bad.error(), NetError::kAuthFailed);
  const std::string user = DovecotServer::User(GetParam().first_user);
  EXPECT_NE(log.find(user + " login ok,msg:A000"), std::string::npos);
  size_t refused = log.find(user + " login err,msg:A000");
  ASSERT_NE(refused, std::string::npos);
  // The searched text after the user name is 19 characters long; 21 also skips the tag's last
  // digit and a space, so the comparison starts at the server's "NO".
  EXPECT_EQ(log.compare(refused + user.size() + 21, 26, "NO [AUTHENTICATIONFAILED] "), 0);
  EXPECT_EQ(log.find("wrong-Pa55"), std::string::npos);
  EXPECT_EQ(log.find(DovecotServer::kQuotePassword), std::string::npos);
}

TEST_P(ImapDovecotTest, AppendFetchListAndDelete) {
  TempHome home;
  ImapClient client;
  OpenMailbox(client, 1);
  std::set<std::string> none;
  // This needs a mailbox with no messages left from an earlier run.
  EXPECT_TRUE(client.FetchUidList(none)) << "an empty mailbox lists no UID and no error";
  EXPECT_TRUE(none.empty());
  const std::string message = WriteMessage(home, 3 * 1048576);
  unsigned uploaded = 0;
  client.on_uploaded = [&](unsigned n) { uploaded += n; };
  ASSERT_TRUE(client.AppendFile("velquor", home.Path("m.eml"), running_));
  EXPECT_EQ(uploaded, message.size());
  ASSERT_TRUE(client.AppendFile("velquor", home.Path("m.eml"), running_));

  std::set<std::string> uids;
  ASSERT_TRUE(client.FetchUidList(uids));
  ASSERT_EQ(uids.size(), 2u);
  // The set orders UIDs as text, so this need not be the older message. Either will do, as both
  // hold the same bytes.
  const std::string uid = *uids.begin();

  unsigned downloaded = 0;
  client.on_downloaded = [&](unsigned n) { downloaded += n; };
  ASSERT_TRUE(client.FetchMessageToFile(uid, home.Path("back.eml"), running_));
  EXPECT_TRUE(ReadWholeFile(home.Path("back.eml")) == message) << "byte for byte";
  // The download callback counts size / 1.33 rather than raw message bytes, within one percent: a
  // message of 4,000,000 bytes should report about 3,007,519, give or take 40,000.
  EXPECT_NEAR(downloaded, message.size() / 1.33, message.size() / 100.0);
  std::string text;
  ASSERT_TRUE(client.FetchMessage(uid, text));
  EXPECT_TRUE(text == message);

  std::string header;
  ASSERT_TRUE(client.GetHeader(uid, header));
  // The + 4 keeps the blank line that ends the header: in "A: 1\r\n\r\nbody" the match is at 4 and
  // the first 8 characters are expected.
  EXPECT_EQ(header, message.substr(0, message.find("\r\n\r\n") + 4));
  EmlReader reader;
  reader.ParseText(header);
  FileInfo meta;
  reader.GetMeta(meta);
  EXPECT_EQ(meta.name, "三 MB.bin");
  EXPECT_EQ(meta.size, 3 * 1048576 + 3);

  ASSERT_TRUE(client.DeleteMessages({uid}));
  uids.clear();
  ASSERT_TRUE(client.FetchUidList(uids));
  EXPECT_EQ(uids.size(), 1u);
  EXPECT_EQ(uids.count(uid), 0u);
  std::string missing;
  // True with an empty text means the UID does not exist, so a caller has to look at the text as
  // well as the result.
  EXPECT_TRUE(client.FetchMessage("999999", missing)) << "no such message is no failure";
  EXPECT_EQ(missing, "");
}

// Builds a source that hands out the text piece by piece. It owns a copy of the text and its own
// read position, so it can be read through only once.
ImapClient::Outgoing Message(const std::string& text, size_t fail_at = std::string::npos) {
  size_t at = 0;
  return ImapClient::Outgoing{static_cast<long long>(text.size()),
                              [text, fail_at, at](char* buffer, size_t size) mutable {
                                // Fails before copying a piece that would pass fail_at. With
                                // fail_at 5, a first request for 21 bytes gives 0 + 21 > 5 and
                                // returns -1; the default npos never triggers.
                                if (at + size > fail_at) return -1LL;
                                text.copy(buffer, size, at);
                                at += size;
                                return static_cast<long long>(size);
                              }};
}

// Small parts share one APPEND: the server stores every message of it in order, or none.
TEST_P(ImapDovecotTest, SeveralMessagesInOneAppendAreStoredAllOrNone) {
  ImapClient client;
  OpenMailbox(client, 2);
  ASSERT_TRUE(client.CanAppendMany()) << "Dovecot offers MULTIAPPEND and LITERAL+";
  const std::vector<std::string> texts = {"Subject: one\r\n\r\n1\r\n",
                                          "Subject: two\r\n\r\n" + std::string(70000, 'b') + "\r\n",
                                          "Subject: three\r\n\r\n3\r\n"};
  std::vector<ImapClient::Outgoing> batch;
  for (const std::string& text : texts) batch.push_back(Message(text));
  ASSERT_TRUE(client.AppendMany("velquor", batch, running_)) << client.last_answer();
  std::set<std::string> uids;
  ASSERT_TRUE(client.FetchUidList(uids));
  ASSERT_EQ(uids.size(), 3u);
  std::vector<std::string> ordered(uids.begin(), uids.end());
  // UIDs rise in the order messages are stored, but only as numbers: as text "10" would sort
  // before "9" and the comparison with texts would fail.
  std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    return std::stoull(a) < std::stoull(b);
  });
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string text;
    ASSERT_TRUE(client.FetchMessage(ordered[i], text));
    EXPECT_TRUE(text == texts[i]) << "message " << i;
  }

  // A source that fails in the second message ends the session: the first is not kept either.
  std::vector<ImapClient::Outgoing> broken = {Message(texts[0]), Message(texts[2], 5),
                                              Message(texts[0])};
  // The length of a literal is announced before its bytes, so a source that stops short leaves the
  // command impossible to complete; dropping the connection is what abandons it.
  EXPECT_FALSE(client.AppendMany("velquor", broken, running_));
  EXPECT_FALSE(client.IsConnected());
  ImapClient again;
  OpenMailbox(again, 2);
  uids.clear();
  ASSERT_TRUE(again.FetchUidList(uids));
  // Still the three from the first batch: neither the complete message before the failure nor the
  // one after it was stored.
  EXPECT_EQ(uids.size(), 3u);
}

// The tests use offsets 0 to 2, so the modes take users 1-3, 11-13 and 21-23 and never meet. The
// last argument puts the mode's name in the test name.
INSTANTIATE_TEST_SUITE_P(Modes, ImapDovecotTest,
                         ::testing::Values(ModeCase{Mode::kPlain, "plain", 1},
                                           ModeCase{Mode::kStartTls, "starttls", 11},
                                           ModeCase{Mode::kTls, "tls", 21}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Each way a connection can fail is named, and none of them waits long.
TEST(ImapTlsTest, ConnectionErrorsNameTheirCause) {
  DovecotServer server;
  std::string error;
  ASSERT_TRUE(server.Load(error)) << error;
  struct Case {
    const char* name;
    std::string host;
    int port;
    bool tls;
    NetError error;
  };
  // The .invalid domain is reserved and never resolves. The last case reaches the same server by
  // address, which its certificate does not name.
  const Case cases[] = {
      {"unknown host", "no-such-host.invalid", 143, false, NetError::kHostNotFound},
      {"nothing listens", "127.0.0.1", 1, false, NetError::kRefused},
      {"plain IMAP spoken to the TLS port", "localhost", server.tls_port, false,
       NetError::kPlainOnTlsPort},
      {"TLS spoken to the plain port", "localhost", server.plain_port, true,
       NetError::kTlsOnPlainPort},
      {"certificate for another name", "127.0.0.1", server.tls_port, true,
       NetError::kCertWrongHost},
  };
  for (const Case& c : cases) {
    ImapClient client;
    // Must be set before Connect. A TLS port waits for the client to speak first, so a plain
    // client gets no greeting and only this timeout ends the wait, well inside the 5 seconds
    // allowed below.
    client.greeting_timeout_ms = 1500;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Connect(c.host, c.port, c.tls)) << c.name;
    EXPECT_EQ(client.error(), c.error) << c.name << ": " << NetErrorEnglish(client.error());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    // Each cause needs a Chinese text of its own, different from the general I/O error.
    EXPECT_STRNE(NetErrorChinese(c.error), NetErrorChinese(NetError::kIo));
  }
  server.TrustCa(server.other_ca_file());
  ImapClient unknown_ca;
  EXPECT_FALSE(unknown_ca.Connect("localhost", server.tls_port, true));
  EXPECT_EQ(unknown_ca.error(), NetError::kCertUntrusted);
  // Puts the right CA back. Only EXPECTs follow the switch, and they do not leave the test, so
  // this line is reached even when a check fails.
  server.TrustCa(server.ca_file());
}

TEST(ImapTlsTest, UntrustedOrMisnamedCertificatesAreRefused) {
  DovecotServer server;
  std::string error;
  ASSERT_TRUE(server.Load(error)) << error;
  ImapClient trusted;
  // Shows that the CA is accepted under the right name, so the next refusal can only come from the
  // name.
  EXPECT_TRUE(trusted.Connect("localhost", server.tls_port, true));
  ImapClient misnamed;
  EXPECT_FALSE(misnamed.Connect("127.0.0.1", server.tls_port, true))
      << "the certificate names localhost only";
  ImapClient starttls_misnamed;
  // Connecting succeeds because no certificate has been seen yet; the mismatch has to stop Login,
  // before the password is sent.
  ASSERT_TRUE(starttls_misnamed.Connect("127.0.0.1", server.starttls_port, false));
  EXPECT_FALSE(starttls_misnamed.Login(DovecotServer::User(31), DovecotServer::kPassword));
  server.TrustCa(server.other_ca_file());
  ImapClient unknown_ca;
  EXPECT_FALSE(unknown_ca.Connect("localhost", server.tls_port, true));
  EXPECT_FALSE(unknown_ca.IsConnected());
  server.TrustCa(server.ca_file());
}

}  // namespace
