// Parts moving several at once over a slow link, against the Dovecot fixture through a
// throttling proxy of our own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "engine/DownloadWorker.h"
#include "engine/StagedSource.h"
#include "message/EmlStream.h"
#include "service/LocalUpload.h"
#include "service/TransferProgress.h"
#include "support/ByteProxy.h"
#include "support/EngineHarness.h"

namespace {

constexpr int kMb = 1048576;
using Clock = std::chrono::steady_clock;

class ParallelTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Load(error)) << error;
  }

  // An installation that reaches the fixture through `proxy` and moves `transfers` parts at once.
  std::unique_ptr<Installation> Through(const ByteProxy& proxy, const std::string& user,
                                        int transfers) {
    auto home =
        std::make_unique<Installation>(AccountInfo{0, user, DovecotServer::kPassword, "localhost",
                                                   proxy.port(), 0, 1, 0, "password", "", "", ""});
    EXPECT_TRUE(CatalogStore(0, nullptr, home->home())
                    .SetIntSetting(SyncEngine::kTransfersSetting, transfers));
    home->shared_progress = &progress_;
    home->Restart();
    return home;
  }

  // The part numbers recorded since the last call, in the order they finished.
  std::vector<int> FinishedParts() {
    std::vector<int> parts;
    for (const FinishedTransfer& part : progress_.PartsSince(parts_seen_, parts_seen_))
      parts.push_back(part.part);
    return parts;
  }

  std::vector<FinishedTransfer> FinishedFiles() {
    return progress_.FinishedSince(files_seen_, files_seen_);
  }

  static bool WaitFor(const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }

  static bool RunFor(Installation& home, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end)
      if (home.RunUntilIdle(1)) return true;
    return false;
  }

  static int PartMessages(const std::map<std::string, std::string>& contents) {
    return static_cast<int>(std::count_if(contents.begin(), contents.end(), [](const auto& item) {
      return item.second.rfind("part ", 0) == 0;
    }));
  }

  DovecotServer server_;
  // The transfers of the test's installations (their engines are made after it, and go first).
  TransferProgress progress_;
  uint64_t parts_seen_ = 0;
  uint64_t files_seen_ = 0;
};

std::string Bytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed * 17 + i / 977) % 256);
  return bytes;
}

// Three parts of 1 MB and a last one of 30 KB, four at once at 300 KB/s per connection: the
// small last part is stored and written long before the others, and the file still comes back
// byte for byte.
// Neither installation opens more than four transfer sessions and its scan session.
TEST_F(ParallelTransferTest, PartsFinishingOutOfOrderGiveTheSameFile) {
  const std::string user = DovecotServer::User(95);
  ByteProxy up_link(server_.plain_port, 300000), down_link(server_.plain_port, 300000);
  auto a = Through(up_link, user, 4);
  auto b = Through(down_link, user, 4);
  const std::string bytes = Bytes(3 * kMb + 30000, 3);
  ASSERT_TRUE(a->Put("\\big.bin", bytes));
  ASSERT_TRUE(RunFor(*a, std::chrono::seconds(60)));
  const std::vector<int> stored = FinishedParts();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_NE(stored.back(), 4) << "the short last part is not stored last";
  EXPECT_FALSE(std::is_sorted(stored.begin(), stored.end()));
  EXPECT_LE(up_link.max_open(), 5u);

  ASSERT_TRUE(RunFor(*b, std::chrono::seconds(30)));
  const std::string target = b->Path("dl");
  CreateDirectoryTree(target);
  ASSERT_EQ(b->engine().DownloadFile("\\big.bin", target), 0);
  FinishedParts();
  ASSERT_TRUE(RunFor(*b, std::chrono::seconds(60)));
  const std::vector<int> written = FinishedParts();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_NE(written.back(), 4);
  EXPECT_FALSE(std::is_sorted(written.begin(), written.end()));
  EXPECT_TRUE(ReadWholeFile(target + "/big.bin") == bytes);
  EXPECT_FALSE(std::filesystem::exists(DownloadWorker::WorkingPath(target + "/big.bin")));
  EXPECT_LE(down_link.max_open(), 5u);
}

// One session at 1 MiB/s: the rate told is that of the link (in file bytes, which the message
// encoding makes fewer than the link's), the time left falls as the parts go, and no reading of
// the rate comes from bytes still in the socket buffers.
TEST_F(ParallelTransferTest, TheRateToldIsTheLinks) {
  const std::string user = DovecotServer::User(4);
  constexpr unsigned long long kLink = kMb;
  ByteProxy link(server_.plain_port, kLink);
  auto a = Through(link, user, 1);
  constexpr int kParts = 10;
  ASSERT_TRUE(a->Put("\\ten.bin", Bytes(kParts * kMb, 11)));
  TransferProgress& progress = progress_;
  auto run = std::async(std::launch::async, [&] { return RunFor(*a, std::chrono::seconds(90)); });
  std::vector<double> rates, left;
  uint64_t stored = 0;
  while (run.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
    stored += FinishedParts().size() * kMb;
    // Read while parts move: after the last one the run publishes its table.
    if (stored >= kParts * kMb || !progress.Steady(true)) continue;
    const double rate = progress.Rate(true);
    rates.push_back(rate);
    left.push_back(static_cast<double>(kParts * kMb - std::min<uint64_t>(stored, kParts * kMb)) /
                   rate);
  }
  ASSERT_TRUE(run.get());
  ASSERT_GE(rates.size(), 4u) << "the rate turned steady";
  // File bytes per byte on the link: the encoding, the headers, the commands, the table.
  const double payload = static_cast<double>(kParts) * kMb / static_cast<double>(link.up());
  const double expected = static_cast<double>(kLink) * payload;
  for (size_t i = 0; i < rates.size(); ++i)
    EXPECT_NEAR(rates[i], expected, expected * 0.2) << "reading " << i << " of " << rates.size();
  for (size_t i = 1; i < left.size(); ++i)
    EXPECT_LE(left[i], left[i - 1] + 2.0) << "the time left rose at reading " << i;
}

// The link under one session drops 400 KB into its part: that part is sent again, the others
// are not, and the mailbox holds each part once.
TEST_F(ParallelTransferTest, APartThatFailsIsSentAgainAlone) {
  const std::string user = DovecotServer::User(96);
  ByteProxy link(server_.plain_port, 4 * kMb);
  link.CutConnection(2, 400000);
  auto a = Through(link, user, 4);
  ASSERT_TRUE(a->Put("\\four.bin", Bytes(4 * kMb, 5)));
  ASSERT_TRUE(RunFor(*a, std::chrono::seconds(60)));
  ASSERT_TRUE(link.cut());
  const auto contents = MailboxContents(server_, user);
  EXPECT_EQ(PartMessages(contents), 4);
  const std::vector<int> stored = FinishedParts();
  EXPECT_EQ(std::set<int>(stored.begin(), stored.end()), (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(stored.size(), 4u) << "no part stored twice";
  // Every part once, the cut one's first 400 KB again, and a little for commands and the table.
  const unsigned long long once =
      4 * static_cast<unsigned long long>(EmlStream::EncodedLength(kMb));
  EXPECT_LT(link.up(), once + 400000 + 200000);
  for (const FinishedTransfer& file : FinishedFiles()) EXPECT_TRUE(file.ok) << file.reason;
}

// A file read from where the user keeps it is changed after its first part is stored, while
// its second waits to be sent again (its link dropped): it fails with "changed during upload",
// leaves the disk and leaves no part in the mailbox; the user's file is left as the user made
// it. (A part already read into the socket buffers before the change holds the old bytes,
// which are the file as added: only a part read after the change must fail the file.)
TEST_F(ParallelTransferTest, ASourceChangedDuringUploadFailsAndLeavesNoParts) {
  const std::string user = DovecotServer::User(97);
  ByteProxy link(server_.plain_port);
  link.CutConnection(1, 2000000);  // the transfer session, during the second part
  auto a = Through(link, user, 1);
  const std::string source = a->Path("source.bin");
  WriteWholeFile(source, Bytes(4 * kMb, 7));
  LocalUpload upload(a->engine());
  ASSERT_TRUE(upload.AddFile(source, "\\source.bin")) << upload.problem().detail;
  const std::string staged = a->StagedPath("\\source.bin");
  if (!StagedSource::IsReference(staged))
    GTEST_SKIP() << "this file system clones files: the upload reads a clone";
  auto run = std::async(std::launch::async, [&] { return RunFor(*a, std::chrono::seconds(60)); });
  std::vector<int> stored;
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (stored.empty() && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stored = FinishedParts();
  }
  ASSERT_FALSE(stored.empty());
  ASSERT_TRUE(WaitFor([&] { return link.cut(); }));
  // The second part waits a second before it is sent again: the file changes meanwhile.
  const std::string changed = Bytes(4 * kMb, 8);
  WriteWholeFile(source, changed);
  ASSERT_TRUE(run.get());
  const std::vector<FinishedTransfer> files = FinishedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(files[0].ok);
  EXPECT_EQ(files[0].reason, "changed during upload");
  EXPECT_EQ(files[0].path, "/source.bin");
  EXPECT_EQ(a->Listing().count("\\source.bin"), 0u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(staged)));
  EXPECT_TRUE(ReadWholeFile(source) == changed);
  auto no_parts = [&] { return PartMessages(MailboxContents(server_, user)) == 0; };
  const auto scrubbed_by = Clock::now() + std::chrono::seconds(20);
  while (!no_parts() && Clock::now() < scrubbed_by) a->RunUntilIdle(1);
  EXPECT_TRUE(no_parts());
}

// Small files share APPEND commands: far fewer commands than files. One of them changed after
// it was added: the batch it was in is sent again part by part, so it alone fails with the
// reason and the others arrive.
TEST_F(ParallelTransferTest, SmallFilesShareAppendsAndAChangedOneFailsAlone) {
  const std::string user = DovecotServer::User(59);
  ByteProxy link(server_.plain_port);
  auto a = Through(link, user, 2);
  constexpr int kFiles = 40;
  LocalUpload upload(a->engine());
  for (int i = 0; i < kFiles; ++i) {
    const std::string source = a->Path("f" + std::to_string(i) + ".bin");
    WriteWholeFile(source, Bytes(2000 + static_cast<size_t>(i), static_cast<unsigned>(i)));
    ASSERT_TRUE(upload.AddFile(source, "\\f" + std::to_string(i) + ".bin"))
        << upload.problem().detail;
  }
  const bool referenced = StagedSource::IsReference(a->StagedPath("\\f7.bin"));
  if (referenced) WriteWholeFile(a->Path("f7.bin"), Bytes(2007, 99));
  link.Reset();
  ASSERT_TRUE(RunFor(*a, std::chrono::seconds(60)));
  std::map<std::string, FinishedTransfer> files;
  for (const FinishedTransfer& file : FinishedFiles()) files[file.path] = file;
  ASSERT_EQ(files.size(), static_cast<size_t>(kFiles));
  for (const auto& [path, file] : files) {
    if (referenced && path == "/f7.bin") {
      EXPECT_FALSE(file.ok);
      EXPECT_EQ(file.reason, "changed during upload");
    } else {
      EXPECT_TRUE(file.ok) << path << ": " << file.reason;
    }
  }
  const int stored = referenced ? kFiles - 1 : kFiles;
  EXPECT_EQ(a->Listing().size(), static_cast<size_t>(stored));
  EXPECT_EQ(PartMessages(MailboxContents(server_, user)), stored);
  EXPECT_LT(link.commands(), static_cast<unsigned long long>(kFiles))
      << "one APPEND a file would take " << kFiles << " alone";
}

// Small files come down several to a FETCH: far fewer commands than files. Two part messages
// hold more than they declare, one a little (caught while its batch is decoded), one far more
// than a small part can be (left out of the batch, then fetched alone): each of the two fails
// with the reason, and the others arrive whole.
TEST_F(ParallelTransferTest, SmallFilesShareFetchesAndAnOversizedOneFailsAlone) {
  const std::string user = DovecotServer::User(5);
  auto a = std::make_unique<Installation>(server_, user);
  constexpr int kFiles = 60;
  std::map<std::string, std::string> bytes;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    bytes[name] = Bytes(1500 + static_cast<size_t>(i), static_cast<unsigned>(i));
    ASSERT_TRUE(a->Put("\\" + name, bytes[name]));
  }
  ASSERT_TRUE(RunFor(*a, std::chrono::seconds(60)));
  auto pad = [](int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += std::string(64, 'A') + "\r\n";
    return text;
  };
  const std::map<std::string, std::string> padding{{"f5.bin", pad(40)}, {"f9.bin", pad(4000)}};
  for (const auto& [name, extra] : padding)
    ASSERT_TRUE(RewritePart(server_, user, name, [&](std::string& text) {
      const size_t closing = text.rfind("\r\n--");
      if (closing != std::string::npos) text.insert(closing + 2, extra);
    })) << name;

  ByteProxy link(server_.plain_port);
  auto b = Through(link, user, 2);
  ASSERT_TRUE(RunFor(*b, std::chrono::seconds(30)));
  const std::string target = b->Path("dl");
  CreateDirectoryTree(target);
  for (const auto& [name, content] : bytes)
    ASSERT_EQ(b->engine().DownloadFile("\\" + name, target), 0) << name;
  FinishedFiles();
  const unsigned long long before = link.commands();
  ASSERT_TRUE(RunFor(*b, std::chrono::seconds(60)));
  std::map<std::string, FinishedTransfer> done;
  for (const FinishedTransfer& file : FinishedFiles()) done[file.name] = file;
  ASSERT_EQ(done.size(), bytes.size());
  for (const auto& [name, content] : bytes) {
    SCOPED_TRACE(name);
    if (padding.count(name) != 0) {
      EXPECT_FALSE(done[name].ok);
      EXPECT_EQ(done[name].reason, "the part's message is larger than it declares");
      EXPECT_FALSE(std::filesystem::exists(target + "/" + name));
      EXPECT_FALSE(std::filesystem::exists(DownloadWorker::WorkingPath(target + "/" + name)));
    } else {
      EXPECT_TRUE(done[name].ok) << done[name].reason;
      EXPECT_TRUE(ReadWholeFile(target + "/" + name) == content);
    }
  }
  EXPECT_LT(link.commands() - before, static_cast<unsigned long long>(kFiles) / 2)
      << "one FETCH a file would take " << kFiles << " alone";
}

}  // namespace

// A server that allows three sessions (one goes to the scan) and an installation that would
// open eight: the sessions refused lower the number for the run, every file is stored and none
// fails, and the password is not taken for wrong.
TEST_F(ParallelTransferTest, ASessionCapLowersTheSessionsAndFailsNothing) {
  const std::string user = DovecotServer::User(24);
  ByteProxy proxy(server_.capped_port);
  auto home = Through(proxy, user, 8);
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(home->Put("\\file" + std::to_string(i), Bytes(40 * 1024, i)));
  ASSERT_TRUE(RunFor(*home, std::chrono::seconds(60)));
  EXPECT_FALSE(home->engine().auth_failed());
  const auto listing = home->Listing();
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(listing.count("\\file" + std::to_string(i)), 1u) << "file" << i << " failed";
  for (const FinishedTransfer& file : FinishedFiles()) EXPECT_TRUE(file.ok) << file.reason;
  EXPECT_EQ(PartMessages(MailboxContents(server_, user)), 12);
}

// Servers that take only messages smaller than a part of 1 MB: one says so (APPENDLIMIT), one
// refuses unannounced ([LIMIT]). A file added before the limit was known is cut again into
// smaller parts when refused, one added after is cut to fit at once; no file fails, no stored
// message is over the limit, and a second installation reads both back byte for byte.
TEST_F(ParallelTransferTest, FilesAreCutToWhatTheServerTakes) {
  struct Case {
    const char* user;
    size_t limit;
  };
  for (const Case& c : {Case{DovecotServer::kAnnouncedLimitUser, 700 * 1024},
                        Case{DovecotServer::kSmallMessagesUser, 1200 * 1024}}) {
    SCOPED_TRACE(c.user);
    ByteProxy link(server_.plain_port);
    auto a = Through(link, c.user, 4);
    const std::string first = Bytes(3 * kMb + 1000, 5), second = Bytes(2 * kMb, 6);
    ASSERT_TRUE(a->Put("\\first.bin", first));
    ASSERT_TRUE(RunFor(*a, std::chrono::seconds(60)));
    ASSERT_TRUE(a->Put("\\second.bin", second));
    ASSERT_TRUE(RunFor(*a, std::chrono::seconds(60)));
    for (const FinishedTransfer& file : FinishedFiles()) EXPECT_TRUE(file.ok) << file.reason;
    EXPECT_EQ(a->Listing().size(), 2u);

    ImapClient session;
    ASSERT_TRUE(OpenMailbox(session, server_, c.user));
    std::set<std::string> uids;
    ASSERT_TRUE(session.FetchUidList(uids));
    std::map<std::string, std::string> messages;
    ASSERT_TRUE(session.FetchMessages({uids.begin(), uids.end()}, 4 * kMb, messages));
    for (const auto& [uid, text] : messages) EXPECT_LE(text.size(), c.limit) << uid;
    // 3 MB in parts of about half a megabyte, and 2 MB.
    EXPECT_EQ(PartMessages(MailboxContents(server_, c.user)), 7 + 5);

    ByteProxy other_link(server_.plain_port);
    auto b = Through(other_link, c.user, 4);
    ASSERT_TRUE(RunFor(*b, std::chrono::seconds(30)));
    const std::string target = b->Path("dl");
    CreateDirectoryTree(target);
    for (const char* name : {"first.bin", "second.bin"})
      ASSERT_EQ(b->engine().DownloadFile(std::string("\\") + name, target), 0) << name;
    ASSERT_TRUE(RunFor(*b, std::chrono::seconds(60)));
    EXPECT_TRUE(ReadWholeFile(target + "/first.bin") == first);
    EXPECT_TRUE(ReadWholeFile(target + "/second.bin") == second);
  }
}
