// The engine against a real Dovecot where the mailbox or the server misbehaves: hostile text in
// messages, a mailbox made anew, a refused password, a quota, and other installations' changes
// delivered by IDLE.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/DownloadWorker.h"
#include "engine/MailboxScan.h"
#include "engine/RemoteInput.h"
#include "engine/Trash.h"
#include "message/FolderTable.h"
#include "message/TextCodec.h"
#include "service/DiskService.h"
#include "service/TransferProgress.h"
#include "support/ByteProxy.h"
#include "support/CatalogProbe.h"
#include "support/EngineDriver.h"
#include "support/EngineHarness.h"
#include "support/EventWait.h"
#include "support/ScriptedServer.h"
#include "support/TestLog.h"

namespace {

using Clock = std::chrono::steady_clock;

class ImapEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Load(error)) << error;
  }

  AccountInfo Account(const std::string& user, int port = 0,
                      const std::string& password = DovecotServer::kPassword) {
    return AccountInfo{0,  user, password, "localhost", port ? port : server_.plain_port,
                       0,  1,    0,        "password",  "",
                       "", ""};
  }

  // Every message of the user's storage mailbox, oldest first.
  std::vector<std::string> FetchAll(const std::string& user) {
    ImapClient client;
    std::set<std::string> uids;
    std::vector<std::string> messages;
    EXPECT_TRUE(OpenMailbox(client, server_, user) && client.FetchUidList(uids));
    std::vector<std::string> ordered(uids.begin(), uids.end());
    std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
      return std::stoull(a) < std::stoull(b);
    });
    for (const std::string& uid : ordered) {
      std::string text;
      EXPECT_TRUE(client.FetchMessage(uid, text));
      messages.push_back(text);
    }
    return messages;
  }

  void Append(ImapClient& client, const std::string& message) {
    ASSERT_TRUE(AppendText(client, message));
  }

  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  DovecotServer server_;
};

std::string Bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 % 251);
  return bytes;
}

// Lines that look like the server's answers, in a message header and body, are data.
TEST_F(ImapEngineTest, AnswerLikeTextInAMessageChangesNothing) {
  const std::string user = DovecotServer::User(74);
  Installation a(server_, user);
  ASSERT_TRUE(a.Put("\\two.bin", Bytes(3 * 1048576 / 2, 'a')));
  ASSERT_TRUE(a.Put("\\note.txt", "hello"));
  ASSERT_TRUE(a.RunUntilIdle());
  const auto listing = a.Listing();
  const auto contents = MailboxContents(server_, user);
  ImapClient client;
  ASSERT_TRUE(OpenMailbox(client, server_, user));
  Append(client,
         "A0001 OK fake answer\r\nSubject: A0002 OK [READ-WRITE] done\r\nX-Trap: tag1 OK x\r\n"
         "X-Brace: {5}\r\n\r\n)\r\n* 1 EXPUNGE\r\n* 0 EXISTS\r\nA0003 OK Fetch completed.\r\n"
         "A0004 NO failed\r\n");
  ASSERT_TRUE(a.RunUntilIdle());
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(a.Listing(), listing);
  EXPECT_EQ(b.Listing(), listing);
  auto after = MailboxContents(server_, user);
  EXPECT_EQ(after.size(), contents.size() + 1);
  for (const auto& [uid, what] : contents) EXPECT_EQ(after[uid], what) << uid;
}

// A mailbox restored on the server gets new UIDs under a new UIDVALIDITY: the files stay, no
// message is deleted or sent again, and the files can still be fetched.
TEST_F(ImapEngineTest, MailboxMadeAnewKeepsEveryFile) {
  const std::string user = DovecotServer::User(75);
  Installation a(server_, user);
  const std::string big = Bytes(5 * 1048576 / 2, 'q');
  ASSERT_TRUE(a.Put("\\big.bin", big));
  ASSERT_TRUE(a.Put("\\small.txt", "small"));
  ASSERT_TRUE(a.RunUntilIdle());
  const auto listing = a.Listing();
  const std::vector<std::string> messages = FetchAll(user);
  ASSERT_EQ(messages.size(), 5u) << "four parts and the folder table";
  unsigned long long validity = 0;
  {
    ImapClient client;
    ASSERT_TRUE(OpenMailbox(client, server_, user));
    validity = client.uidvalidity();
    ASSERT_TRUE(client.Select("INBOX"));
    ASSERT_TRUE(client.DeleteMailbox("velquor"));
    // The server dates a mailbox's UIDVALIDITY by its own clock, in seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(client.Create("velquor") && client.Select("velquor"));
    EXPECT_NE(client.uidvalidity(), validity);
    // Stored the other way round, so that old UIDs now name other messages.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) Append(client, *it);
  }
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_EQ(a.Listing(), listing);
  EXPECT_EQ(FetchAll(user).size(), messages.size()) << "nothing deleted, nothing sent again";
  const std::string target = a.Path("dl");
  CreateDirectoryTree(target);
  ASSERT_EQ(a.engine().DownloadFile("\\big.bin", target), 0);
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_TRUE(ReadWholeFile(target + "/big.bin") == big);
}

// Another installation's new file arrives by IDLE within seconds, with polling set to 30 s.
TEST_F(ImapEngineTest, IdleDeliversAnotherInstallationsFile) {
  const std::string user = DovecotServer::User(76);
  Installation a(server_, user), b(server_, user);
  ASSERT_TRUE(a.RunUntilIdle());
  SyncEngine watcher(nullptr, b.home());
  ASSERT_TRUE(watcher.Start(b.account()));
  ASSERT_TRUE(WaitFor([&] { return watcher.IsIdle() && watcher.download_client().idling(); },
                      std::chrono::seconds(20)));
  ASSERT_TRUE(a.Put("\\news.txt", "fresh"));
  ASSERT_TRUE(a.RunUntilIdle());
  const auto published = Clock::now();
  EXPECT_TRUE(WaitFor([&] { return watcher.ItemExists("\\news.txt"); }, std::chrono::seconds(5)));
  RecordProperty(
      "idle_delivery_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - published).count()));
  EXPECT_EQ(watcher.download_client().logins(), 1u) << "one session, kept open";
  auto stop = Clock::now();
  watcher.Stop();
  watcher.Join();
  EXPECT_LT(Clock::now() - stop, std::chrono::seconds(2)) << "a stop ends the IDLE at once";
}

// A session lost while the engine waits (the link drops) is opened again at once, not at the
// next poll: what another installation does afterwards is still heard within seconds.
TEST_F(ImapEngineTest, ASessionLostWhileWaitingIsOpenedAgain) {
  const std::string user = DovecotServer::User(137);
  ByteProxy link(server_.plain_port);
  Installation a(server_, user), b(Account(user, link.port()));
  ASSERT_TRUE(a.RunUntilIdle());
  SyncEngine watcher(nullptr, b.home());
  EventWait events(watcher);
  ASSERT_TRUE(watcher.Start(b.account()));
  ASSERT_TRUE(events.Until([&] { return watcher.IsIdle(); }, std::chrono::seconds(20)));
  link.DropAll();
  ASSERT_TRUE(a.Put("\\after.txt", "after the drop"));
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_TRUE(
      events.Until([&] { return watcher.ItemExists("\\after.txt"); }, std::chrono::seconds(5)));
  EXPECT_GE(link.connections(), 2u) << "a new session";
  watcher.Stop();
  watcher.Join();
}

// A message gone since the scan listed the mailbox makes the scan due, even when one came with
// it and the count is as it was (a new table beside the old one it replaces): the session has
// heard of both, and IDLE would not tell of them again.
TEST_F(ImapEngineTest, AMessageGoneSinceTheListingMakesTheScanDue) {
  const std::string user = DovecotServer::User(140);
  Installation a(server_, user);
  ASSERT_TRUE(a.Put("\\kept.txt", "kept"));
  ASSERT_TRUE(a.RunUntilIdle());
  EngineContext& context = EngineDriver::Context(a.engine());
  context.poll_interval_ms = 600000;  // only what the session heard makes the scan due
  ImapClient session;
  MailboxScan scan(context, session);
  ASSERT_TRUE(scan.Run());
  ASSERT_FALSE(scan.Due());
  const long long listed = session.exists();
  {
    ImapClient other;
    std::set<std::string> uids;
    ASSERT_TRUE(OpenMailbox(other, server_, user) && other.FetchUidList(uids));
    Append(other, "Subject: another client's\r\n\r\nbody\r\n");
    ASSERT_TRUE(other.DeleteMessages({*uids.begin()}));
  }
  ASSERT_TRUE(session.Noop());  // an answer tells the session of both
  EXPECT_EQ(session.exists(), listed) << "one came, one went";
  EXPECT_TRUE(scan.Due());
}

// A refused password is not sent again until the account is changed, across restarts too.
TEST_F(ImapEngineTest, RefusedPasswordStopsTheWorkersUntilChanged) {
  const std::string user = DovecotServer::User(65);
  Installation home(Account(user, 0, "not-the-password"));
  ASSERT_TRUE(home.Put("\\queued.txt", "waits"));
  // Every backoff (five minutes at most) runs out between two steps of the workers: only the
  // refusal can keep them from trying again.
  std::atomic<int64_t> steady_ms{1000000};
  auto engine_on_moving_clock = [&](SyncEngine& engine) {
    EngineDriver::UseClocks(engine, nullptr, [&] { return steady_ms += 600000; });
    engine.step_pause_ms = 5;
  };
  auto steps_pass = [&](SyncEngine& engine) {
    const unsigned long upload = engine.worker_steps(true) + 10;
    const unsigned long download = engine.worker_steps(false) + 10;
    return WaitFor(
        [&] {
          return engine.worker_steps(true) >= upload && engine.worker_steps(false) >= download;
        },
        std::chrono::seconds(20));
  };
  {
    SyncEngine engine(nullptr, home.home());
    engine_on_moving_clock(engine);
    ASSERT_TRUE(engine.Start(home.account()));
    ASSERT_TRUE(WaitFor([&] { return engine.auth_failed(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(steps_pass(engine));
    EXPECT_LE(engine.download_client().logins() + engine.transfer_logins(), 2u);
    EXPECT_EQ(engine.connection_error(), NetError::kAuthFailed);
  }
  {
    SyncEngine engine(nullptr, home.home());
    engine_on_moving_clock(engine);
    ASSERT_TRUE(engine.Start(home.account()));
    ASSERT_TRUE(steps_pass(engine));
    EXPECT_TRUE(engine.auth_failed()) << "the refusal is remembered";
    EXPECT_EQ(engine.download_client().logins() + engine.transfer_logins(), 0u);
  }
  AccountInfo changed = home.account();
  changed.pwd = DovecotServer::kPassword;
  ASSERT_TRUE(CatalogStore(0, nullptr, home.home()).UpdateAccount(changed));
  SyncEngine engine(nullptr, home.home());
  ASSERT_TRUE(engine.Start(changed));
  EXPECT_TRUE(WaitFor([&] { return engine.IsIdle(); }, std::chrono::seconds(20)));
  EXPECT_FALSE(engine.auth_failed());
  EXPECT_TRUE(engine.ItemExists("\\queued.txt"));
}

// A part over the account's quota is sent once; its file fails with the server's reason and
// the rest of the queue goes on (the mailbox is not full, only too small for that part).
TEST_F(ImapEngineTest, QuotaRefusalFailsTheFileOnce) {
  Installation home(Account(DovecotServer::kQuotaUser));
  ASSERT_TRUE(home.Put("\\big.bin", Bytes(600 * 1024, 'z')));
  ASSERT_TRUE(home.Put("\\small.txt", "fits"));
  ASSERT_TRUE(home.RunUntilIdle());
  for (int i = 0; i < 3; ++i) {
    EngineDriver::UploadStep(home.engine());
    EngineDriver::DownloadStep(home.engine());
  }
  auto listing = home.Listing();
  EXPECT_EQ(listing.count("\\big.bin"), 0u);
  EXPECT_EQ(listing.count("\\small.txt"), 1u);
  std::string log = TestLogText();
  size_t refusals = 0;
  for (size_t at = log.find("NO [OVERQUOTA]"); at != std::string::npos;
       at = log.find("NO [OVERQUOTA]", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 2u) << "one refusal, logged by the session and by the worker";
  bool reported = false;
  for (const FinishedTransfer& done : home.engine().progress().Finished()) {
    if (done.name == "big.bin" && !done.ok)
      reported = done.reason.find("OVERQUOTA") != std::string::npos;
  }
  EXPECT_TRUE(reported) << "the failed file is listed with the server's reason";
  long long used = 0, limit = 0;
  EXPECT_FALSE(home.engine().mailbox_full(used, limit))
      << "a file larger than the room left is no full mailbox: the rest still goes";
}

// A file whose parts fill the quota part way fails with the server's words, and the parts it
// stored leave the mailbox: nothing of it stays half-stored.
TEST_F(ImapEngineTest, AFileOverTheQuotaLeavesNoPartBehind) {
  Installation home(Account(DovecotServer::kFillsQuotaUser));
  ASSERT_TRUE(CatalogStore(0, nullptr, home.home())
                  .SetAccountState(AccountStore::kAppendLimit, home.account().id, 150 * 1024));
  ASSERT_TRUE(home.Put("\\big.bin", Bytes(600 * 1024, 'q')));
  for (int round = 0; round < 4; ++round) ASSERT_TRUE(home.RunUntilIdle());
  EXPECT_EQ(home.Listing().count("\\big.bin"), 0u);
  bool told = false;
  for (const FinishedTransfer& done : home.engine().progress().Finished())
    told = told || (done.name == "big.bin" && !done.ok &&
                    done.reason.find("[OVERQUOTA]") != std::string::npos);
  EXPECT_TRUE(told) << "the failed file is listed with the server's words";
  EXPECT_NE(TestLogText().find("scrub: removing"), std::string::npos)
      << "no part was stored before the quota was full: the case is not tried";
  for (const auto& [uid, what] : MailboxContents(server_, DovecotServer::kFillsQuotaUser))
    EXPECT_NE(what.rfind("part ", 0), 0u) << "message " << uid << " of the failed file stayed";
}

// The server names the UID of each appended part (APPENDUID): the part is indexed under it at
// once, before any scan reads the mailbox again.
TEST_F(ImapEngineTest, AnAppendedPartIsIndexedUnderTheUidTheServerGave) {
  const std::string user = DovecotServer::User(25);
  Installation home(server_, user);
  ASSERT_TRUE(home.RunUntilIdle());
  ASSERT_TRUE(home.Put("\\a.bin", Bytes(3000, 'a')));
  EngineDriver::UploadStep(home.engine());
  std::vector<IndexedMessage> parts;
  ASSERT_TRUE(MailboxIndex(home.account().id, nullptr, home.home())
                  .GetIndexedMessages(kMessagePart, parts));
  ASSERT_EQ(parts.size(), 1u);
  const auto stored = MailboxContents(server_, user);
  ASSERT_EQ(stored.count(parts[0].uid), 1u);
  EXPECT_EQ(stored.at(parts[0].uid).rfind("part ", 0), 0u);
  ASSERT_TRUE(home.RunUntilIdle());
  EXPECT_EQ(home.Listing().count("\\a.bin"), 1u);
}

// On a server that keeps expunged messages in the account (Gmail's All Mail, imitated), deleted
// files still free the quota: their parts leave through the trash. Neither the trash nor All
// Mail keeps them, and another file stays whole.
TEST_F(ImapEngineTest, DeletedFilesFreeTheQuotaWhereExpungeOnlyHides) {
  const std::string user = DovecotServer::User(26);
  Installation home(Account(user, server_.gmail_port));
  home.SetOrphanGrace(0);
  ASSERT_TRUE(CatalogStore(0, nullptr, home.home()).SetIntSetting(Trash::kRetentionSetting, 0));
  ASSERT_TRUE(home.Put("\\gone.bin", Bytes(1048576, 'g')));
  ASSERT_TRUE(home.Put("\\kept.txt", "kept"));
  ASSERT_TRUE(home.RunUntilIdle());
  ImapClient session;
  ASSERT_TRUE(session.Connect("localhost", server_.gmail_port, false) &&
              session.Login(user, DovecotServer::kPassword));
  long long before = 0, after = 0, limit = 0;
  ASSERT_TRUE(session.GetQuota("INBOX", before, limit));
  EXPECT_GT(before, 1024);

  ASSERT_TRUE(home.engine().DeleteFile("\\gone.bin"));
  ASSERT_TRUE(home.RunUntilIdle());
  TestClock::Advance(2);  // out of the disk's trash
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(home.RunUntilIdle());
  ASSERT_TRUE(session.GetQuota("INBOX", after, limit));
  EXPECT_LT(after, before - 1024) << "the deleted file's parts still use the quota";
  const DiskService::Freed freed = DiskService(home.engine(), nullptr).LastFreed();
  EXPECT_GT(freed.at, 0) << "the deletion's effect on the quota is recorded for quota and window";
  EXPECT_LT(freed.after_kib, freed.before_kib - 1000);
  for (const char* mailbox : {"Trash", "All Mail"}) {
    ASSERT_TRUE(session.Select(mailbox)) << mailbox;
    EXPECT_EQ(session.exists(), 0) << mailbox;
  }
  Installation other(Account(user, server_.gmail_port));
  ASSERT_TRUE(other.RunUntilIdle());
  const auto listing = other.Listing();
  EXPECT_EQ(listing.count("\\gone.bin"), 0u);
  EXPECT_EQ(listing.count("\\kept.txt"), 1u);
}

// The file on the server that holds the message `uid` of the user's storage mailbox (as its
// maildir names it), or "" when there is none.
std::string MessageFile(const DovecotServer& server, const std::string& user,
                        const std::string& uid) {
  const std::string folder = server.dir + "/mail/" + user + "/Maildir/." + StorageMailbox() + "/";
  std::ifstream list(folder + "dovecot-uidlist");
  std::string line;
  std::getline(list, line);  // the list's own header
  while (std::getline(list, line)) {
    const size_t name = line.find(':');
    if (line.substr(0, line.find(' ')) != uid || name == std::string::npos) continue;
    for (const char* where : {"cur", "new"})
      for (const auto& item : std::filesystem::directory_iterator(folder + where))
        if (item.path().filename().string().rfind(line.substr(name + 1), 0) == 0)
          return item.path();
  }
  return "";
}

// A message the server cannot give for a while (Gmail answers NO and goes on, imitated) is left
// unread and asked for again later; the look goes on with the rest, and while a message is
// unread no file is taken for gone for want of its parts. (A NO used to end every look, so the
// disk never settled; a merge that took the unreadable file for gone made the other
// installation delete it too.)
TEST_F(ImapEngineTest, AMessageUnreadableForAWhileBuriesNoFile) {
  const std::string user = DovecotServer::User(144);
  Installation a(Account(user, server_.gmail_port)), b(Account(user, server_.gmail_port));
  ASSERT_TRUE(a.Put("\\kept.txt", "kept"));
  ASSERT_TRUE(a.RunUntilIdle());
  std::string part;
  for (const auto& [uid, what] : MailboxContents(server_, user))
    if (what.rfind("part ", 0) == 0) part = uid;
  const std::string file = MessageFile(server_, user, part);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(chmod(file.c_str(), 0), 0);

  // b cannot list what it cannot read, and goes on with the rest.
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(b.Listing().count("\\kept.txt"), 0u);
  ASSERT_TRUE(a.Put("\\other.txt", "other"));  // another table, which b merges
  ASSERT_TRUE(a.RunUntilIdle() && b.RunUntilIdle() && a.RunUntilIdle());
  EXPECT_EQ(b.Listing().count("\\other.txt"), 1u);
  EXPECT_EQ(a.Listing().count("\\kept.txt"), 1u);

  // Readable again: b asks for it a minute later, on the same session, and has the file.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  TestClock::Advance(61);
  ASSERT_TRUE(a.Put("\\third.txt", "third"));  // the mailbox moves: b looks again
  ASSERT_TRUE(a.RunUntilIdle() && b.RunUntilIdle());
  EXPECT_EQ(b.Listing().count("\\kept.txt"), 1u);
  const std::string out = b.Path("out");
  std::filesystem::create_directories(out);
  ASSERT_EQ(b.engine().DownloadFile("\\kept.txt", out, false), 0);
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(ReadWholeFile(out + "/kept.txt"), "kept");

  // What an earlier version indexed as unusable for good is read again by the next run.
  CatalogProbe::IndexUnusable(b.account().id, part, b.home());
  b.Restart();
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(CatalogProbe::PartStates(b.account().id, b.home()).count(part), 1u);
  EXPECT_EQ(b.Listing().count("\\kept.txt"), 1u);
}

// Downloads of many files reuse the worker's one session.
TEST_F(ImapEngineTest, DownloadsShareOneSession) {
  const std::string user = DovecotServer::User(66);
  Installation a(server_, user);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(a.Put("\\f" + std::to_string(i) + ".txt", "x"));
  ASSERT_TRUE(a.RunUntilIdle());
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  const std::string target = b.Path("dl");
  CreateDirectoryTree(target);
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(b.engine().DownloadFile("\\f" + std::to_string(i) + ".txt", target), 0);
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(ReadWholeFile(target + "/f7.txt"), "x");
  EXPECT_EQ(b.engine().download_client().logins(), 1u);
}

// An account once reached over STARTTLS never sends its password to a server that no longer
// offers TLS, as when someone between strips STARTTLS from the greeting.
TEST_F(ImapEngineTest, TlsOnceSeenIsRequiredFromThenOn) {
  Installation home(Account(DovecotServer::User(68), server_.starttls_port));
  ASSERT_TRUE(home.RunUntilIdle());
  EXPECT_EQ(CatalogStore(0, nullptr, home.home())
                .GetAccountState(AccountStore::kRequireTls, home.account().id),
            1);
  ScriptedServer stripped({"S: * OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready", "DRAIN 500"});
  AccountInfo moved = home.account();
  moved.host = "127.0.0.1";
  moved.port = stripped.port();
  SyncEngine engine(nullptr, home.home());
  ASSERT_TRUE(engine.Open(moved));
  EngineDriver::DownloadStep(engine);
  stripped.Finish();
  EXPECT_EQ(stripped.received().find("login"), std::string::npos) << stripped.received();
  EXPECT_EQ(engine.connection_error(), NetError::kTlsRequired);
}

// Folder tables another program could write, taken in or refused whole; what the catalog, the
// listing and the program home hold after each.
TEST_F(ImapEngineTest, HostileFolderTables) {
  const std::string user = DovecotServer::User(71);
  Installation a(server_, user);
  ASSERT_TRUE(a.Put("\\kept.txt", "kept"));
  ASSERT_TRUE(a.RunUntilIdle());
  const auto listing = a.Listing();
  std::string deep = "\\", deep_lines;
  for (int level = 0; level < RemoteInput::kMaxDepth + 1; ++level) {
    deep += "d\\";
    deep_lines += std::to_string(100 + level) + "|" + std::to_string(level ? 99 + level : 1) +
                  "|d|" + deep + "|0\r\n";
  }
  std::string many;
  for (size_t i = 0; i < FolderTable::kMaxEntries; ++i)
    many += std::to_string(2000 + i) + "|1|m\r\n";
  struct Case {
    const char* name;
    std::string body;             // the lines after the root line
    const char* folder_expected;  // a folder the listing must then hold, or nullptr
  };
  const Case cases[] = {
      {"deeper than 256 levels", deep_lines + "\r\n[ftable]\r\n", nullptr},
      {"more than 1,000,000 entries", "\r\n[ftable]\r\n" + many, nullptr},
      {"a folder named [ftable]", "300|1|[ftable]|\\[ftable]\\|0\r\n\r\n[ftable]\r\n",
       "\\[ftable]"},
  };
  int version = 1000;
  for (const Case& c : cases) {
    const std::string text = "[folder]\r\n1|0|\\|\\|0\r\n" + c.body;
    std::string path;
    FileInfo record;
    ASSERT_TRUE(FolderTable::WriteMessage(TextCodec::ToWire(text), ++version, user,
                                          a.home().TempDir(), path, record))
        << c.name;
    ImapClient client;
    ASSERT_TRUE(OpenMailbox(client, server_, user));
    std::atomic<bool> running{true};
    ASSERT_TRUE(client.AppendFile("velquor", path, running)) << c.name;
    std::filesystem::remove(path);
    ASSERT_TRUE(a.RunUntilIdle()) << c.name;
    auto now = a.Listing();
    EXPECT_EQ(now.count("\\kept.txt"), 1u) << c.name;
    if (c.folder_expected == nullptr) {
      EXPECT_EQ(now, listing) << c.name << ": refused whole";
    } else {
      EXPECT_EQ(now[c.folder_expected], "folder") << c.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(a.home().StagingPath(user + "\\d")))
      << "no local folder is made for a remote one";
}

// A part message whose attachment is far larger than the part it claims to be is abandoned the
// moment it passes that size; its file fails with the reason and the message is not fetched
// again.
// A part whose message holds far more than it declares (12 bytes, or 0: an empty file, never
// "no bound") is abandoned at the first byte too many, reported once, and not fetched again;
// neither the target nor a working file is left.
TEST_F(ImapEngineTest, OversizedPartIsAbandonedOnce) {
  const std::string user = DovecotServer::User(72);
  Installation a(server_, user);
  ASSERT_TRUE(a.Put("\\tiny.txt", "twelve bytes"));
  ASSERT_TRUE(a.Put("\\empty.txt", ""));
  ASSERT_TRUE(a.Put("\\fine.txt", "fine"));
  ASSERT_TRUE(a.RunUntilIdle());
  const std::string padding = [] {
    std::string lines;
    for (int i = 0; i < 60000; ++i) lines += std::string(64, 'A') + "\r\n";
    return lines;
  }();
  for (const char* name : {"tiny.txt", "empty.txt"}) {
    // The padding goes just before the closing boundary: more base64 of the attachment.
    ASSERT_TRUE(RewritePart(server_, user, name, [&](std::string& text) {
      const size_t closing = text.rfind("\r\n--");
      if (closing != std::string::npos) text.insert(closing + 2, padding);
    })) << name;
  }
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  const std::string target = b.Path("dl");
  CreateDirectoryTree(target);
  for (const char* name : {"tiny.txt", "empty.txt", "fine.txt"})
    ASSERT_EQ(b.engine().DownloadFile(std::string("\\") + name, target), 0) << name;
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(ReadWholeFile(target + "/fine.txt"), "fine") << "the other file is not held up";
  for (const std::string name : {"tiny.txt", "empty.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(std::filesystem::exists(target + "/" + name));
    EXPECT_FALSE(std::filesystem::exists(DownloadWorker::WorkingPath(target + "/" + name)));
    bool reported = false;
    for (const FinishedTransfer& done : b.engine().progress().Finished())
      reported = reported || (done.name == name && !done.ok &&
                              done.reason == "the part's message is larger than it declares");
    EXPECT_TRUE(reported);
    const unsigned long long before = b.engine().download_client().connection().bytes_received();
    ASSERT_EQ(b.engine().DownloadFile("\\" + name, target), 0);
    ASSERT_TRUE(b.RunUntilIdle());
    EXPECT_LT(b.engine().download_client().connection().bytes_received() - before, 100000u)
        << "the message is not fetched again";
  }
}

}  // namespace
