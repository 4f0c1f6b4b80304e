// The engine's workers against scripted servers on in-memory pipes: each connection the engine
// opens plays a transcript, so answers a real server seldom gives (a refusal, a link that drops
// mid-append) are tried exactly, without a network and without sleeps (but for a pause of 50 ms a
// server asks for).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/Backoff.h"
#include "engine/DailyBudget.h"
#include "engine/DownloadWorker.h"
#include "engine/PartMessage.h"
#include "engine/SyncEngine.h"
#include "engine/UploadRecord.h"
#include "message/EmlStream.h"
#include "message/EmlWriter.h"
#include "message/FolderTable.h"
#include "message/Md5Digest.h"
#include "support/EngineDriver.h"
#include "support/MemoryServer.h"
#include "support/TempHome.h"

namespace {

// Waits for the engine's word that a file ended.
class Ends : public DiskObserver {
 public:
  void FileEnded(const FinishedTransfer& file) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      files_.push_back(file);
    }
    told_.notify_all();
  }
  std::vector<FinishedTransfer> Wait(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    told_.wait_for(guard, std::chrono::seconds(10), [&] { return files_.size() >= count; });
    return files_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    files_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable told_;
  std::vector<FinishedTransfer> files_;
};

const std::vector<std::string> kSelected = {"S: * OK [CAPABILITY IMAP4rev1] ready",
                                            "C~ A0001 login ",
                                            "S: A0001 OK [CAPABILITY IMAP4rev1] in",
                                            "C~ A0002 select ",
                                            "S: * 0 EXISTS",
                                            "S: * OK [UIDVALIDITY 7] ok",
                                            "S: A0002 OK [READ-WRITE] selected"};

std::vector<std::string> Then(std::vector<std::string> steps) {
  std::vector<std::string> transcript = kSelected;
  transcript.insert(transcript.end(), steps.begin(), steps.end());
  return transcript;
}

class EngineScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ProgramHome::At(temp_.Path("program"));
    account_ = AccountInfo{
        0, "ann@example.com", "pw", "mail.example.com", 143, 0, 1, 0, "password", "", "", ""};
    ASSERT_TRUE(CatalogStore(0, nullptr, home_).AddAccount(account_));
  }

  // An engine on the scripted server, one part moving at a time, with `name` queued.
  std::unique_ptr<SyncEngine> Engine(MemoryServer& server, const std::string& name,
                                     const std::string& bytes) {
    auto engine = std::make_unique<SyncEngine>(nullptr, home_);
    engine->transfers = 1;
    EngineDriver::UseTransport(*engine, server.Factory());
    EngineDriver::UseClocks(
        *engine, [this] { return wall_; }, [this] { return steady_ms_; });
    engine->AddObserver(&ends_);
    EXPECT_TRUE(engine->Open(account_));
    const std::string staged = engine->StagingPathOf(name);
    CreateDirectoryTree(staged.substr(0, staged.rfind('/')));
    WriteWholeFile(staged, bytes);
    EXPECT_TRUE(engine->AddFile(name));
    return engine;
  }

  std::vector<FileInfo> UploadQueue() {
    std::vector<FileInfo> queued;
    EXPECT_TRUE(CatalogStore(account_.id, nullptr, home_).GetUpTasks(queued));
    return queued;
  }

  TempHome temp_;
  ProgramHome home_;
  AccountInfo account_;
  Ends ends_;
  // The engines' clocks, moved by the tests: a day at noon (UTC), and waits in milliseconds.
  int64_t wall_ = 1700000000 - 1700000000 % 86400 + 43200;
  int64_t steady_ms_ = 1000000;
};

// A refusal of the part ends its file with the server's words; a link that drops mid-append
// leaves the part queued for another try and fails nothing.
TEST_F(EngineScriptTest, UploadAnswersDecideThePartsFate) {
  struct Case {
    const char* name;
    std::vector<std::string> append;
    bool failed;  // the file ended failed
    const char* reason;
    size_t queued;  // parts left queued
  };
  const Case cases[] = {
      {"refused",
       {"C~ A0003 append \"velquor\" ", "S: + go on", "LITERAL",
        "S: A0003 NO [OVERQUOTA] quota exceeded"},
       true,
       "A0003 NO [OVERQUOTA] quota exceeded",
       0},
      {"dropped", {"C~ A0003 append \"velquor\" ", "S: + go on", "HALF"}, false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryServer server({Then(c.append)});
    auto engine = Engine(server, std::string("\\") + c.name + ".txt", std::string(3000, 'x'));
    EngineDriver::UploadStep(*engine);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(server.connections(), 1u);
    if (c.failed) {
      const std::vector<FinishedTransfer> files = ends_.Wait(1);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_FALSE(files[0].ok);
      EXPECT_EQ(files[0].reason, c.reason);
      EXPECT_FALSE(engine->ItemExists(std::string("\\") + c.name + ".txt"));
    } else {
      EXPECT_TRUE(engine->ItemExists(std::string("\\") + c.name + ".txt"));
    }
    EXPECT_EQ(UploadQueue().size(), c.queued);
    engine->RemoveObserver(&ends_);
  }
}

// The providers' ways of saying "slow down" pause the account instead of failing the file:
// nothing more is sent while the pause lasts (the step after sends nothing), the connection
// state says why, and once the pause the server named is over the part goes again.
TEST_F(EngineScriptTest, ThrottlingPausesAndFailsNothing) {
  const std::string append = "C~ A0003 append \"velquor\" ";
  struct Case {
    const char* name;
    const char* answer;
  };
  const Case cases[] = {
      {"gmail throttled", "S: A0003 NO [THROTTLED] Too many requests"},
      {"gmail bandwidth", "S: A0003 NO [OVERQUOTA] Account exceeded command or bandwidth limits"},
      {"unavailable", "S: A0003 NO [UNAVAILABLE] Try again later"},
      {"microsoft", "S: A0003 NO Request is throttled. Suggested Backoff Time: 50 milliseconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool named = std::string(c.answer).find("Backoff Time") != std::string::npos;
    std::vector<std::vector<std::string>> connections = {
        Then({append, "S: + go on", "LITERAL", c.answer})};
    if (named) connections.push_back(Then({append, "S: + go on", "LITERAL", "S: A0003 OK stored"}));
    home_ = ProgramHome::At(temp_.Path(c.name));  // a catalog of its own: one queued file
    account_.id = 0;
    ASSERT_TRUE(CatalogStore(0, nullptr, home_).AddAccount(account_));
    MemoryServer server(connections);
    const std::string name = std::string("\\") + c.name + ".txt";
    auto engine = Engine(server, name, std::string(3000, 'x'));
    EngineDriver::UploadStep(*engine);
    EXPECT_EQ(engine->connection_error(), NetError::kThrottled);
    EngineDriver::UploadStep(*engine);  // still paused: nothing is sent
    EXPECT_EQ(UploadQueue().size(), 1u);
    EXPECT_TRUE(engine->ItemExists(name));
    if (named) {
      steady_ms_ += 49;
      EngineDriver::UploadStep(*engine);  // the named 50 ms are not over
      EXPECT_EQ(UploadQueue().size(), 1u);
      steady_ms_ += 1;
      EngineDriver::UploadStep(*engine);
      EXPECT_TRUE(UploadQueue().empty());
      EXPECT_EQ(engine->connection_error(), NetError::kNone);
    }
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(server.connections(), connections.size());
    engine->RemoveObserver(&ends_);
  }
}

// An APPEND whose answer was lost may have stored the part: before it is sent again, the
// mailbox is searched for the part's Message-ID. Found with the part's own metadata, the part
// counts as stored and goes no more (one copy in the end); not found, or found in a message that
// only carries the id or the part's header over other bytes, it is sent again.
TEST_F(EngineScriptTest, ALostAppendAnswerIsLookedForBeforeSendingAgain) {
  const std::string append = "C~ A0003 append \"velquor\" ";
  const std::string search = "C~ A0003 UID SEARCH UID 1:* HEADER Message-ID <p";
  struct Case {
    const char* name;
    std::vector<std::string> retry;
  };
  const Case cases[] = {
      {"stored",
       {search, "S: * SEARCH 9", "S: A0003 OK done", "C: A0004 uid fetch 9 (rfc822.header)",
        "HEADER 9", "S: A0004 OK done", "C: A0005 uid fetch 9 (body.peek[])", "MESSAGE 9",
        "S: A0005 OK done"}},
      {"header copied onto other bytes",
       {search, "S: * SEARCH 9", "S: A0003 OK done", "C: A0004 uid fetch 9 (rfc822.header)",
        "HEADER 9", "S: A0004 OK done", "C: A0005 uid fetch 9 (body.peek[])", "FORGED 9",
        "S: A0005 OK done", "C~ A0006 append \"velquor\" ", "S: + go on", "LITERAL",
        "S: A0006 OK stored"}},
      {"not stored",
       {search, "S: * SEARCH", "S: A0003 OK done", "C~ A0004 append \"velquor\" ", "S: + go on",
        "LITERAL", "S: A0004 OK stored"}},
      {"planted",
       {search, "S: * SEARCH 9", "S: A0003 OK done", "C: A0004 uid fetch 9 (rfc822.header)",
        "S: * 1 FETCH (UID 9 RFC822.HEADER {38}", "S: Message-ID: <p1.1.1@velquor.invalid>", "S: )",
        "S: A0004 OK done", "C~ A0005 append \"velquor\" ", "S: + go on", "LITERAL",
        "S: A0005 OK stored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_ = ProgramHome::At(temp_.Path(c.name));
    account_.id = 0;
    ASSERT_TRUE(CatalogStore(0, nullptr, home_).AddAccount(account_));
    MemoryServer server({Then({append, "S: + go on", "LITERAL", "CLOSE"}), Then(c.retry)});
    const std::string name = std::string("\\") + c.name + ".txt";
    auto engine = Engine(server, name, std::string(3000, 'x'));
    EngineDriver::UploadStep(*engine);
    EXPECT_EQ(UploadQueue().size(), 1u);
    steady_ms_ += Backoff::kFirst.count() - 1;
    EngineDriver::UploadStep(*engine);  // the part waits out its backoff
    EXPECT_EQ(UploadQueue().size(), 1u);
    steady_ms_ += 1;
    EngineDriver::UploadStep(*engine);
    EXPECT_TRUE(UploadQueue().empty());
    const std::vector<FinishedTransfer> files = ends_.Wait(1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ok) << files[0].reason;
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(server.connections(), 2u);
    engine->RemoveObserver(&ends_);
    ends_.Clear();
  }
}

// A spent daily budget holds the direction's parts back without failing them, and the next day
// they go: the budget is taken before a part is sent, so the second file, which would pass it,
// waits (the day's count stays under the limit), and goes once the day's count is of yesterday.
TEST_F(EngineScriptTest, ASpentDailyBudgetWaitsForTheNextDay) {
  AccountStore store(account_.id, nullptr, home_);
  ASSERT_TRUE(DailyBudget::SetLimits(store, account_.id, 0, 6000));
  MemoryServer server(
      {Then({"C~ A0003 append \"velquor\" ", "S: + go on", "LITERAL", "S: A0003 OK stored",
             "C~ A0004 append \"velquor\" ", "S: + go on", "LITERAL", "S: A0004 OK stored"})});
  auto engine = Engine(server, "\\first.txt", std::string(3000, 'x'));
  const std::string staged = engine->StagingPathOf("\\second.txt");
  WriteWholeFile(staged, std::string(3000, 'y'));
  ASSERT_TRUE(engine->AddFile("\\second.txt"));
  EngineDriver::UploadStep(*engine);
  EXPECT_EQ(UploadQueue().size(), 1u);
  EXPECT_TRUE(engine->budget_spent(true));
  EXPECT_FALSE(engine->budget_spent(false));
  const DailyBudget::Use use = DailyBudget::Read(store, account_.id, wall_);
  EXPECT_GE(use.up, 4000) << "the message's encoded size counts";
  EXPECT_LE(use.up, 6000) << "the day's count never passes the limit";
  EngineDriver::UploadStep(*engine);  // still the same day: nothing is sent
  EXPECT_EQ(UploadQueue().size(), 1u);

  wall_ += DailyBudget::SecondsToNextDay(wall_) - 1;
  EngineDriver::UploadStep(*engine);  // the day's last second
  EXPECT_EQ(UploadQueue().size(), 1u);
  wall_ += 1;
  EXPECT_FALSE(engine->budget_spent(true));
  EngineDriver::UploadStep(*engine);
  EXPECT_TRUE(UploadQueue().empty());
  for (const FinishedTransfer& file : ends_.Wait(2)) EXPECT_TRUE(file.ok) << file.reason;
  EXPECT_EQ(server.Finish(), "");
  engine->RemoveObserver(&ends_);
}

// A scan the server breaks off (a BAD answer, a link that drops inside the listing) leaves the
// engine unsettled; the next step scans again, on the same session or a new one, and settles.
TEST_F(EngineScriptTest, ABrokenScanIsDoneAgainWhole) {
  const std::vector<std::string> listed = {"C: A0003 uid fetch 1:* (uid)", "S: A0003 OK done"};
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> transcripts;
  };
  const Case cases[] = {
      {"bad",
       {Then({"C: A0003 uid fetch 1:* (uid)", "S: A0003 BAD not now",
              "C: A0004 uid fetch 1:* (uid)", "S: A0004 OK done"})}},
      {"dropped",
       {Then({"C: A0003 uid fetch 1:* (uid)", "S: * 1 FETCH (UID 7", "CLOSE"}), Then(listed)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryServer server(c.transcripts);
    SyncEngine engine(nullptr, home_);
    EngineDriver::UseTransport(engine, server.Factory());
    ASSERT_TRUE(engine.Open(account_));
    EngineDriver::DownloadStep(engine);
    EXPECT_FALSE(engine.IsIdle());
    EngineDriver::DownloadStep(engine);
    EXPECT_TRUE(engine.IsIdle());
    EXPECT_EQ(engine.connection_error(), NetError::kNone);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(server.connections(), c.transcripts.size());
  }
}

// What another installation left in the mailbox: a file of one part (UID 1) and a folder
// table that names it (UID 2), as the server sends them.
struct OtherInstallation {
  std::string part;      // the part's whole message
  std::string table;     // the folder table's whole message
  std::string contents;  // the file's bytes

  static OtherInstallation Make(const std::string& scratch) {
    OtherInstallation made;
    made.contents = "the bytes another installation stored\n";
    WriteWholeFile(scratch + "/a.txt", made.contents);
    Md5Digest digest;
    digest.Update(made.contents);
    FileInfo info;
    info.name = "a.txt";
    info.file_id = 7;
    info.folder_id = kRootFolderId;
    info.part = info.total_part = 1;
    info.size = info.total_size = static_cast<int64_t>(made.contents.size());
    info.from = info.to = "ann@example.com";
    info.md5 = digest.Text();
    info.local_path = scratch + "/a.txt";
    info.kind = 1;
    long long length = 0;
    EXPECT_TRUE(EmlWriter(info).SaveToEml(scratch + "/part.eml", length));
    made.part = ReadWholeFile(scratch + "/part.eml");
    const std::string text = "[folder]\r\n1|0|\\|\\|0\r\n\r\n[ftable]\r\n7|1|a.txt\r\n";
    std::string path;
    FileInfo record;
    EXPECT_TRUE(FolderTable::WriteMessage(text, 3, "ann@example.com", scratch, path, record));
    made.table = ReadWholeFile(path);
    return made;
  }
};

bool IsFile(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string HeaderOf(const std::string& message) {
  return message.substr(0, message.find("\r\n\r\n") + 4);
}

// One FETCH answer carrying `data` as a literal.
std::string Fetched(int uid, const std::string& item, const std::string& data) {
  return "S: * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " " + item + " {" +
         std::to_string(data.size()) + "}\r\n" + data + ")";
}

// Login and select on a mailbox of `exists` messages.
std::vector<std::string> Selected(int exists) {
  std::vector<std::string> steps = kSelected;
  steps[4] = "S: * " + std::to_string(exists) + " EXISTS";
  return steps;
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> pieces) {
  std::vector<std::string> all;
  for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// The first look at a mailbox another installation filled: both headers in one command, the
// table read whole and taken in.
std::vector<std::string> FirstLook(const OtherInstallation& other, std::vector<std::string> table) {
  return Join({Selected(2),
               {"C: A0003 uid fetch 1:* (uid)", "S: * 1 FETCH (UID 1)", "S: * 2 FETCH (UID 2)",
                "S: A0003 OK done", "C: A0004 uid fetch 1,2 (rfc822.header)",
                Fetched(1, "RFC822.HEADER", HeaderOf(other.part)),
                Fetched(2, "RFC822.HEADER", HeaderOf(other.table)), "S: A0004 OK done"},
               table});
}

// A table taken in is published again with this installation's marks, and the one it follows
// leaves the mailbox.
std::vector<std::string> Publish(int tag) {
  auto t = [](int n) { return "A000" + std::to_string(n); };
  return {"C~ " + t(tag) + " append \"velquor\" ",
          "S: + go on",
          "LITERAL",
          "S: " + t(tag) + " OK done",
          "C: " + t(tag + 1) + " UID STORE 2 +FLAGS.SILENT (\\Deleted)",
          "S: " + t(tag + 1) + " OK stored",
          "C: " + t(tag + 2) + " EXPUNGE",
          "S: * 2 EXPUNGE",
          "S: " + t(tag + 2) + " OK expunged"};
}

// The folder table read whole.
std::vector<std::string> ReadTable(const std::string& tag, const std::string& message) {
  return {"C: " + tag + " uid fetch 2 (body.peek[])", Fetched(2, "BODY[]", message),
          "S: " + tag + " OK done"};
}

TEST_F(EngineScriptTest, AnotherInstallationsTableIsTakenInOnlyWhole) {
  const OtherInstallation other = OtherInstallation::Make(temp_.Path(""));
  std::string broken = other.table;
  broken.replace(broken.size() / 2, 8, "\x01\x02\x03\x04\x05\x06\x07\x08");
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> transcripts;
    bool listed;  // the file is on the disk afterwards
  };
  const Case cases[] = {
      {"whole", {FirstLook(other, Join({ReadTable("A0005", other.table), Publish(6)}))}, true},
      // Refused for good: the engine settles without it rather than read it again and again.
      {"garbled", {FirstLook(other, ReadTable("A0005", broken))}, false},
      {"dropped",
       {FirstLook(other, {"C: A0005 uid fetch 2 (body.peek[])", "S: * 2 FETCH (UID 2 BODY[] {900}",
                          "S: half of it", "CLOSE"}),
        Join({Selected(2),
              {"C: A0003 uid fetch 3:* (uid)", "S: A0003 OK done"},
              ReadTable("A0004", other.table),
              Publish(5)})},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_ = ProgramHome::At(temp_.Path(std::string("home-") + c.name));
    ASSERT_TRUE(CatalogStore(0, nullptr, home_).AddAccount(account_));
    MemoryServer server(c.transcripts);
    SyncEngine engine(nullptr, home_);
    EngineDriver::UseTransport(engine, server.Factory());
    ASSERT_TRUE(engine.Open(account_));
    for (size_t step = 0; step < c.transcripts.size(); ++step) EngineDriver::DownloadStep(engine);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(server.connections(), c.transcripts.size());
    EXPECT_EQ(engine.ItemExists("\\a.txt"), c.listed);
    // A refused table is not read again and again; one taken in changed the mailbox, which the
    // next pass looks at.
    EXPECT_EQ(engine.IsIdle(), !c.listed);
  }
}

// A part fetched whole becomes the file; one whose bytes do not match the file's digest fails
// it and leaves nothing behind; a link that drops inside the part leaves it queued.
TEST_F(EngineScriptTest, APartsBytesDecideTheDownload) {
  const OtherInstallation other = OtherInstallation::Make(temp_.Path(""));
  std::string altered = other.part;
  const std::string body = EmlWriter::Base64Encode(other.contents);
  altered.replace(altered.find(body), body.size(),
                  EmlWriter::Base64Encode(std::string(other.contents.size(), 'z')));
  const std::vector<std::string> look =
      FirstLook(other, Join({ReadTable("A0005", other.table), Publish(6)}));
  auto part = [](const std::string& message) {
    return Join({Selected(1),
                 {"C: A0003 uid fetch 1 (body.peek[])", Fetched(1, "BODY[]", message),
                  "S: A0003 OK done"}});
  };
  struct Case {
    const char* name;
    std::vector<std::string> fetch;
    bool ended;
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {"whole", part(other.part), true, true, ""},
      {"altered", part(altered), true, false,
       "the downloaded bytes do not match the file's digest"},
      {"dropped",
       Join({Selected(1),
             {"C: A0003 uid fetch 1 (body.peek[])", "S: * 1 FETCH (UID 1 BODY[] {4000}", "S: cut",
              "CLOSE"}}),
       false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_ = ProgramHome::At(temp_.Path(std::string("get-") + c.name));
    ASSERT_TRUE(CatalogStore(0, nullptr, home_).AddAccount(account_));
    MemoryServer server({look, c.fetch});
    Ends ends;
    SyncEngine engine(nullptr, home_);
    engine.transfers = 1;
    EngineDriver::UseTransport(engine, server.Factory());
    engine.AddObserver(&ends);
    ASSERT_TRUE(engine.Open(account_));
    EngineDriver::DownloadStep(engine);
    const std::string target = temp_.Path(std::string("out-") + c.name);
    CreateDirectoryTree(target);
    ASSERT_EQ(engine.DownloadFile("\\a.txt", target), 0);
    EngineDriver::DownloadStep(engine);
    EXPECT_EQ(server.Finish(), "");
    const std::vector<FinishedTransfer> files = ends.Wait(c.ended ? 1 : 0);
    ASSERT_EQ(files.size(), c.ended ? 1u : 0u);
    if (c.ended) {
      EXPECT_EQ(files[0].ok, c.ok);
      EXPECT_EQ(files[0].reason, c.reason);
    }
    EXPECT_EQ(IsFile(target + "/a.txt"), c.ok);
    if (c.ok) {
      EXPECT_EQ(ReadWholeFile(target + "/a.txt"), other.contents);
    }
    // The working file stays while the download is queued, for the part's next try.
    EXPECT_EQ(IsFile(DownloadWorker::WorkingPath(target + "/a.txt")), !c.ended);
    std::vector<FileInfo> queued;
    ASSERT_TRUE(CatalogStore(account_.id, nullptr, home_).GetDownTasks(queued));
    EXPECT_EQ(queued.size(), c.ended ? 0u : 1u);
    engine.RemoveObserver(&ends);
  }
}

// Providers that want more than LOGIN are reached: one that refuses SELECT to a client that
// has not said who it is (ID), one that takes only an OAuth2 token (XOAUTH2), the token being
// what the account's token command prints.
TEST_F(EngineScriptTest, ServersThatWantMoreThanAPasswordAreReached) {
  const std::string greeting =
      "S: * OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2 AUTH=OAUTHBEARER] ready";
  auto token = [](const char* base64) {
    return std::string("C: A0001 AUTHENTICATE XOAUTH2 ") + base64;
  };
  const std::vector<std::string> token_scan = {"S: A0001 OK [CAPABILITY IMAP4rev1 IDLE] in",
                                               "C: A0002 select velquor",
                                               "S: * 0 EXISTS",
                                               "S: A0002 OK [READ-WRITE] selected",
                                               "C: A0003 uid fetch 1:* (uid)",
                                               "S: A0003 OK done"};
  // Prints tok-1, then tok-2, ...: each sign-in runs it again.
  const std::string counting = "n=$(cat '" + temp_.Path("count") +
                               "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                               temp_.Path("count") + "'; echo tok-$n";
  struct Case {
    const char* name;
    const char* sign_in;
    std::string token_command;
    std::vector<std::vector<std::string>> transcripts;
  };
  const Case cases[] = {
      {"ID before SELECT",
       "password",
       "",
       {{"S: * OK [CAPABILITY IMAP4rev1 ID] ready", "C~ A0001 login ",
         "S: A0001 OK [CAPABILITY IMAP4rev1 ID] in",
         "C: A0002 ID (\"name\" \"velquor\" \"version\" \"" VELQUOR_VERSION "\")",
         "S: * ID (\"name\" \"Coremail Imap\")", "S: A0002 OK ID completed",
         "C: A0003 select velquor", "S: * 0 EXISTS", "S: A0003 OK [READ-WRITE] selected",
         "C: A0004 uid fetch 1:* (uid)", "S: A0004 OK done"}}},
      {"XOAUTH2 only",
       "xoauth2",
       "printf 'tok-123\\n'",
       {Join({{greeting, token("dXNlcj1hbm5AZXhhbXBsZS5jb20BYXV0aD1CZWFyZXIgdG9rLTEyMwEB")},
              token_scan})}},
      // An expired token is refused: the command is asked for a new one at once, on a new
      // session, and the account goes on (a refused token is not a refused password).
      {"expired token",
       "xoauth2",
       counting,
       {{greeting, token("dXNlcj1hbm5AZXhhbXBsZS5jb20BYXV0aD1CZWFyZXIgdG9rLTEBAQ=="),
         "S: + eyJzdGF0dXMiOiI0MDEifQ==", "C: ",
         "S: A0001 NO [AUTHENTICATIONFAILED] Invalid credentials"},
        Join({{greeting, token("dXNlcj1hbm5AZXhhbXBsZS5jb20BYXV0aD1CZWFyZXIgdG9rLTIBAQ==")},
              token_scan})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_ = ProgramHome::At(temp_.Path(std::string("sign-in-") + c.name));
    AccountInfo account = account_;
    account.sign_in = c.sign_in;
    account.token_command = c.token_command;
    ASSERT_TRUE(CatalogStore(0, nullptr, home_).AddAccount(account));
    MemoryServer server(c.transcripts);
    SyncEngine engine(nullptr, home_);
    EngineDriver::UseTransport(engine, server.Factory());
    ASSERT_TRUE(engine.Open(account));
    EngineDriver::DownloadStep(engine);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(server.connections(), c.transcripts.size());
    EXPECT_EQ(engine.connection_error(), NetError::kNone);
    EXPECT_FALSE(engine.auth_failed());
    EXPECT_TRUE(engine.IsIdle());
  }
}

// A part's message carries the part only: bytes that are not the ones recorded when the file
// was added (even of the same size and time) fail the read before the message is whole, and a
// file read where the user keeps it must still be that file at its end.
TEST_F(EngineScriptTest, PartMessageCarriesOnlyThePartsOwnBytes) {
  MemoryServer server({});
  auto engine = Engine(server, "\\m.txt", std::string(3000, 'm'));
  PartMessage messages(EngineDriver::Context(*engine));
  CatalogStore store(account_.id, nullptr, home_);
  std::vector<FileInfo> queued = UploadQueue();
  ASSERT_EQ(queued.size(), 1u);
  FileInfo part = queued[0];
  OutgoingPart out;
  ASSERT_TRUE(messages.Prepare(store, part, out));
  EXPECT_EQ(part.from, account_.user);
  EXPECT_EQ(out.remote, "/m.txt");
  EXPECT_FALSE(out.digest.empty());
  struct Case {
    const char* what;
    std::string bytes;
    bool refused;
  };
  const Case cases[] = {
      {"as added", std::string(3000, 'm'), false},
      {"other bytes of the same size", std::string(2999, 'm') + "n", true},
      {"shorter", std::string(2000, 'm'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(part.local_path, c.bytes);
    auto message = messages.Make(out);
    ASSERT_TRUE(message->Open());
    std::vector<char> buffer(4096);
    long long read = 0, n = 0;
    while ((n = message->Read(buffer.data(), buffer.size())) > 0) read += n;
    EXPECT_EQ(n < 0, c.refused);
    if (!c.refused) {
      EXPECT_EQ(read, message->length());
    }
  }
  engine->RemoveObserver(&ends_);
}

// The upload's record: a part that failed waits out its backoff on the engine's clock while the
// others go; parts of one file failing side by side tell its user once, and what is left of the
// file in the queue goes without a word to the server.
TEST_F(EngineScriptTest, UploadRecordBacksOffAndTellsAFailedFileOnce) {
  MemoryServer server({});
  auto engine = Engine(server, "\\big.bin", std::string(2 * 1048576 + 10, 'b'));
  UploadRecord record(EngineDriver::Context(*engine));
  const std::vector<FileInfo> queued = UploadQueue();
  ASSERT_EQ(queued.size(), 3u);
  auto ready = [&] {
    std::vector<FileInfo> parts;
    record.BeginPass(queued, parts);
    return parts.size();
  };
  EXPECT_EQ(ready(), 3u);
  record.Retry(queued[0]);
  EXPECT_EQ(ready(), 2u) << "the failed part waits";
  steady_ms_ += Backoff::kFirst.count() - 1;
  EXPECT_EQ(ready(), 2u);
  steady_ms_ += 1;
  EXPECT_EQ(ready(), 3u);

  CatalogStore store(account_.id, nullptr, home_);
  record.FailFile(store, queued[0], queued[0].path, "refused for its size");
  record.FailFile(store, queued[1], queued[1].path, "refused for its size");
  EngineDriver::UploadStep(*engine);  // the file's last part is dropped, nothing is sent
  EXPECT_TRUE(UploadQueue().empty());
  const std::vector<FinishedTransfer> told = ends_.Wait(1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].ok);
  EXPECT_EQ(told[0].reason, "refused for its size");
  EXPECT_FALSE(engine->ItemExists("\\big.bin"));
  EXPECT_EQ(server.connections(), 0u);
  engine->RemoveObserver(&ends_);
}

}  // namespace
