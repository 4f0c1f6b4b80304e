// The engine's workers against scripted servers on in-memory pipes: each connection the engine
// opens plays a transcript, so answers a real server seldom gives (a refusal, a link that drops
// mid-append) are tried exactly, without a network and without sleeps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/SyncEngine.h"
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

 private:
  std::mutex lock_;
  std::condition_variable told_;
  std::vector<FinishedTransfer> files_;
};

const std::vector<std::string> kSelected = {"S: * OK [CAPABILITY IMAP4rev1] ready",
                                            "C~ A0001 login ",
                                            "S: A0001 OK in",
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
    account_ = AccountInfo{0, "ann@example.com", "pw", "mail.example.com", 143, 0, 1, 0};
    ASSERT_TRUE(CatalogStore(0, nullptr, home_).AddAccount(account_));
  }

  // An engine on the scripted server, one part moving at a time, with `name` queued.
  std::unique_ptr<SyncEngine> Engine(MemoryServer& server, const std::string& name,
                                     const std::string& bytes) {
    auto engine = std::make_unique<SyncEngine>(nullptr, home_);
    engine->transfers = 1;
    engine->UseTransport(server.Factory());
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
    engine->UploadStep();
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
    engine.UseTransport(server.Factory());
    ASSERT_TRUE(engine.Open(account_));
    engine.DownloadStep();
    EXPECT_FALSE(engine.IsIdle());
    engine.DownloadStep();
    EXPECT_TRUE(engine.IsIdle());
    EXPECT_EQ(engine.connection_error(), NetError::kNone);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(server.connections(), c.transcripts.size());
  }
}

}  // namespace
