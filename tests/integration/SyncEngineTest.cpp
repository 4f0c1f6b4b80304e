// Two installations of the program on one account, against the Dovecot fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app/LocalName.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "catalog/SqlDatabase.h"
#include "engine/DownloadWorker.h"
#include "engine/TableSync.h"
#include "mail/ImapClient.h"
#include "message/EmlWriter.h"
#include "message/FolderTable.h"
#include "service/AccountService.h"
#include "service/Disk.h"
#include "service/DiskEngine.h"
#include "service/TransferProgress.h"
#include "support/CatalogProbe.h"
#include "support/EngineDriver.h"
#include "support/EngineHarness.h"

namespace {

// The expected part counts below follow from parts of this size: 2 * kMb bytes make two parts, and
// one byte more makes three.
constexpr int kMb = 1048576;

// Each test gets a freshly loaded server description and picks user numbers that no other test
// here uses, so the mailbox counts it checks hold just what it put there itself.
class SyncEngineTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without a server to
  // talk to.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Load(error)) << error;
  }

  // Appends a message file the test wrote itself, as another program could.
  void AppendRaw(const std::string& user, const std::string& message) {
    // ASSERT_TRUE returns from this helper only, and the calling test carries on. A failed append
    // is therefore reported here and shows again in the checks that follow the call.
    ImapClient client;
    ASSERT_TRUE(OpenMailbox(client, server_, user));
    ASSERT_TRUE(AppendText(client, message));
  }

  std::string FetchRaw(const std::string& user, const std::string& uid) {
    ImapClient client;
    std::string text;
    // EXPECT_TRUE is used because a function that returns a value cannot contain ASSERT_TRUE. On
    // failure the caller gets whatever text was read so far, which may be empty.
    EXPECT_TRUE(OpenMailbox(client, server_, user) && client.FetchMessage(uid, text));
    return text;
  }

  void DeleteRaw(const std::string& user, const std::string& uid) {
    ImapClient client;
    ASSERT_TRUE(OpenMailbox(client, server_, user) && client.DeleteMessages({uid}));
  }

  // An account of the fixture in a program home of the test's own.
  AccountInfo AddAccountIn(const ProgramHome& program, const std::string& user) {
    AccountInfo account{
        0,  user, DovecotServer::kPassword, "localhost", server_.plain_port, 0, 1, 0, "password",
        "", "",   TestDiskKey(user)};
    // The store is opened with account id 0 because the account does not exist yet. The same
    // object is passed to AddAccount and then returned, so the caller starts its engine with what
    // the catalog call worked on.
    EXPECT_TRUE(CatalogStore(0, nullptr, program).AddAccount(account));
    return account;
  }

  DovecotServer server_;
};

// Repeatable filler from a linear congruential generator. The same seed gives the same stream at
// any size, so a shorter result is an exact prefix of a longer one; the test with the short staged
// copy relies on this. Seed 1 makes the first state 1103527590, whose top byte is 0x41.
std::string Bytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after very few steps.
    // The unsigned arithmetic wraps by definition, so overflow is harmless.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Counts the messages whose description starts with `kind`. Searching backwards from position 0
// can match only at the start, so the word elsewhere in a description does not count.
int CountParts(const std::map<std::string, std::string>& contents, const char* kind) {
  int n = 0;
  for (const auto& entry : contents) n += entry.second.rfind(kind, 0) == 0 ? 1 : 0;
  return n;
}

TEST_F(SyncEngineTest, TwoInstallationsShareOneDisk) {
  const std::string user = DovecotServer::User(35);
  Installation a(server_, user);
  // The sizes sit on the edges of the part split: 0 bytes and 1 byte take one part each, exactly 2
  // MB takes two, and 2 MB plus one byte takes three. The last path adds a space, a quote and
  // non-ASCII letters, which have to survive the catalog, the mailbox and the local file system.
  const std::map<std::string, std::string> files = {
      {"\\empty.bin", ""},
      {"\\one.bin", "x"},
      {"\\two-mb.bin", Bytes(2 * kMb, 1)},
      {"\\docs\\two-mb-and-one.bin", Bytes(2 * kMb + 1, 2)},
      {"\\docs\\照片 2013\\a'b.txt", "quoted name"},
  };
  // Parents are added before their children, and all folders before the files that go into them.
  ASSERT_TRUE(a.engine().AddFolder("\\docs"));
  ASSERT_TRUE(a.engine().AddFolder("\\docs\\照片 2013"));
  ASSERT_TRUE(a.engine().AddFolder("\\docs\\empty folder"));
  for (const auto& [path, bytes] : files) ASSERT_TRUE(a.Put(path, bytes)) << path;
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_EQ(a.StagedCount(), 0u) << "staged copies removed";

  Installation b(server_, user);
  // B starts with an empty catalog, so whatever it lists after this run came out of the mailbox.
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(b.Listing(), a.Listing());
  EXPECT_EQ(b.Listing().at("\\docs\\two-mb-and-one.bin"), "file 2097153");
  const std::string target = b.Path("downloads");
  for (const auto& [path, bytes] : files) {
    // The folder is the path up to its last backslash. For "\\empty.bin" that is position 0, so
    // the folder part is empty and the file lands directly in the target; for
    // "\\docs\\two-mb-and-one.bin" it is "\\docs".
    std::string folder = target + DiskToLocal(path.substr(0, path.rfind('\\')));
    ASSERT_EQ(b.engine().DownloadFile(path, folder), 0) << path;
  }
  // DownloadFile only queues the work, so the files can be compared after this run and not before.
  ASSERT_TRUE(b.RunUntilIdle());
  for (const auto& [path, bytes] : files)
    EXPECT_TRUE(ReadWholeFile(target + DiskToLocal(path)) == bytes) << path;
  // The loop compares this file with an empty string, so its presence on disk is checked
  // separately.
  EXPECT_TRUE(PathExists(target + "/empty.bin"));

  // B changes the disk; A takes the changes over. Parts of deleted files leave the mailbox at
  // once here (no grace period).
  a.SetOrphanGrace(0);
  b.SetOrphanGrace(0);
  EXPECT_EQ(b.engine().Move("\\one.bin", "\\uno.bin"), 0);
  EXPECT_EQ(b.engine().Move("\\docs\\照片 2013", "\\docs\\photos"), 0);
  EXPECT_TRUE(b.engine().DeleteFile("\\two-mb.bin"));
  EXPECT_TRUE(b.engine().DeleteFolder("\\docs\\empty folder"));
  // B publishes its changes first, then A takes them over. The second run of B picks up whatever
  // A's pass left in the mailbox, so that both sides are settled when they are compared.
  ASSERT_TRUE(b.RunUntilIdle());
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(a.Listing(), b.Listing());
  const std::map<std::string, std::string> expected = {
      {"\\docs", "folder"},
      {"\\docs\\photos", "folder"},
      {"\\docs\\photos\\a'b.txt", "file 11"},
      {"\\docs\\two-mb-and-one.bin", "file 2097153"},
      {"\\empty.bin", "file 0"},
      {"\\uno.bin", "file 1"},
  };
  // Moving the folder takes its file along under the new path, and the deleted file and folder are
  // gone. "quoted name" is 11 bytes long, hence "file 11".
  EXPECT_EQ(a.Listing(), expected);

  // The mailbox holds the stored parts, the trash's and the current folder table.
  std::map<std::string, std::string> contents = MailboxContents(server_, user);
  // In order: empty.bin 1, uno.bin 1, two-mb-and-one.bin 3, a'b.txt 1, and 2 for two-mb.bin in the
  // trash, eight in all. The two moves add nothing, since they change names and not stored parts.
  EXPECT_EQ(CountParts(contents, "part"), 1 + 1 + 3 + 1 + 2) << "the deleted file is in the trash";
  EXPECT_EQ(CountParts(contents, "table"), 1) << "old folder tables are deleted";
  EXPECT_EQ(CountParts(contents, "foreign"), 0);
  std::vector<Trash::Entry> trash;
  ASSERT_TRUE(a.engine().ListTrash(trash));
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].path, "\\two-mb.bin");
  EXPECT_EQ(trash[0].size, 2 * kMb);
  ASSERT_TRUE(a.engine().EmptyTrash());
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(b.RunUntilIdle());
  contents = MailboxContents(server_, user);
  // Builds the expected part states from the mailbox itself. Comparing whole maps catches both a
  // catalog row without a message and a message without a row.
  std::map<std::string, int> stored;
  for (const auto& [uid, kind] : contents) {
    if (kind.rfind("part", 0) == 0) stored[uid] = kPartStored;
  }
  EXPECT_EQ(CatalogProbe::PartStates(a.account().id, a.home()), stored);
  EXPECT_EQ(CountParts(contents, "part"), 1 + 1 + 3 + 1) << "the emptied trash lets its parts go";
  // The vector still holds A's entry from above; clearing it leaves just what B reports.
  trash.clear();
  ASSERT_TRUE(b.engine().ListTrash(trash));
  EXPECT_TRUE(trash.empty()) << "the other installation's trash is empty too";
}

TEST_F(SyncEngineTest, ForeignMessageDoesNotBlockLaterMessages) {
  const std::string user = DovecotServer::User(36);
  // Appended before the first installation exists, so this mail has a lower UID than the program's
  // own messages and each scan has to get past it to reach them.
  AppendRaw(user, "Subject: hello\r\nFrom: <friend@example.com>\r\n\r\nJust a mail.\r\n");
  Installation a(server_, user);
  ASSERT_TRUE(a.Put("\\after.txt", "after the foreign message"));
  ASSERT_TRUE(a.RunUntilIdle());
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle()) << "every pass goes past the foreign message";
  EXPECT_EQ(b.Listing(), a.Listing());
  EXPECT_EQ(CountParts(MailboxContents(server_, user), "foreign"), 1) << "never deleted";
}

TEST_F(SyncEngineTest, FileDeletedWhileQueuedNeverReachesTheMailbox) {
  const std::string user = DovecotServer::User(37);
  Installation a(server_, user);
  ASSERT_TRUE(a.Put("\\gone.bin", Bytes(3 * kMb, 3)));
  // Put only stages and queues the file, and no engine step has run yet, so the delete meets all
  // three parts still waiting. Neither a message nor a part row may remain afterwards.
  ASSERT_TRUE(a.engine().DeleteFile("\\gone.bin"));
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_EQ(CountParts(MailboxContents(server_, user), "part"), 0);
  EXPECT_TRUE(CatalogProbe::PartStates(a.account().id, a.home()).empty());
  EXPECT_TRUE(a.Listing().empty());
}

TEST_F(SyncEngineTest, CorruptedPartIsNeverReportedAsDownloaded) {
  const std::string user = DovecotServer::User(38);
  Installation a(server_, user);
  // One full part and a second one of 100 bytes, so there is a later part to damage while the
  // first stays whole.
  ASSERT_TRUE(a.Put("\\a.bin", Bytes(kMb + 100, 4)));
  ASSERT_TRUE(a.RunUntilIdle());
  // Replace part 2 by a message of the same metadata with other bytes of the same length.
  std::map<std::string, std::string> contents = MailboxContents(server_, user);
  std::string part2;
  for (const auto& [uid, kind] : contents) {
    // The mailbox holds a single file of two parts, so "/2" in a description is enough to pick out
    // the message to replace.
    if (kind.find("/2") != std::string::npos) part2 = uid;
  }
  ASSERT_FALSE(part2.empty());
  std::string message = FetchRaw(user, part2);
  // The search for the blank line starts at the transfer encoding header, because an earlier blank
  // line may end the outer headers. Adding 4 steps over the CR LF CR LF to the first character of
  // the encoded body.
  size_t body = message.find("\r\n\r\n", message.find("Content-Transfer-Encoding")) + 4;
  // A sealed part starts with random bytes: change the first character whatever it is.
  message[body] = message[body] == 'A' ? 'B' : 'A';
  // IMAP messages cannot be edited in place, so the part is deleted and its altered copy appended
  // under a new UID. B is created afterwards and sees only the altered one.
  DeleteRaw(user, part2);
  AppendRaw(user, message);

  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  const std::string target = b.Path("dl");
  CreateDirectoryTree(target);
  // An existing file at the target shows that the download is built in the working file, and that
  // a failure leaves the user's earlier copy alone.
  WriteWholeFile(target + "/a.bin", "older copy");
  ASSERT_EQ(b.engine().DownloadFile("\\a.bin", target), 0);
  // Taken after queuing but before any step, so the check for `finished + 1` below counts this
  // download's single result.
  size_t finished = b.engine().progress().Finished().size();
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(ReadWholeFile(target + "/a.bin"), "older copy") << "the target is left untouched";
  EXPECT_FALSE(PathExists(DownloadWorker::WorkingPath(target + "/a.bin")))
      << "the working file is removed";
  std::vector<FinishedTransfer> done = b.engine().progress().Finished();
  ASSERT_EQ(done.size(), finished + 1);
  EXPECT_FALSE(done.back().ok);
  EXPECT_FALSE(done.back().upload);
}

// A part longer than its metadata says is abandoned at once; the file fails and leaves nothing.
TEST_F(SyncEngineTest, PartLongerThanItDeclaresFailsItsFile) {
  const std::string user = DovecotServer::User(39);
  Installation a(server_, user);
  ASSERT_TRUE(a.Put("\\b.bin", Bytes(100, 5)));
  ASSERT_TRUE(a.RunUntilIdle());
  // The part is sent before the folder table that names its file, so the first entry of the map is
  // taken as the part.
  std::string uid = MailboxContents(server_, user).begin()->first;
  std::string message = FetchRaw(user, uid);
  size_t body = message.find("\r\n\r\n", message.find("Content-Transfer-Encoding")) + 4;
  // Four Base64 characters form one complete group, so the text after them stays aligned and the
  // body still decodes. Only then does the length check have something to catch.
  message.insert(body, "QUFB\r\n");  // three bytes more than the metadata says
  DeleteRaw(user, uid);
  AppendRaw(user, message);
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  ASSERT_EQ(b.engine().DownloadFile("\\b.bin", b.Path("dl")), 0);
  // A fixed number of steps, so that a file retried without end would still be in the queue below
  // instead of hanging the test.
  for (int i = 0; i < 3; ++i) EngineDriver::DownloadStep(b.engine());
  std::vector<FileInfo> queued;
  EXPECT_TRUE(CatalogStore(b.account().id, nullptr, b.home()).GetDownTasks(queued));
  EXPECT_EQ(queued.size(), 0u) << "failed, not retried for ever";
  EXPECT_FALSE(PathExists(b.Path("dl/b.bin")));
  EXPECT_FALSE(PathExists(DownloadWorker::WorkingPath(b.Path("dl/b.bin"))));
}

TEST_F(SyncEngineTest, HostileFolderTableIsRefused) {
  const std::string user = DovecotServer::User(40);
  Installation a(server_, user);
  ASSERT_TRUE(a.Put("\\keep.txt", "keep"));
  ASSERT_TRUE(a.RunUntilIdle());
  // A folder table of a much higher version whose names would leave the staging folder.
  TempHome scratch;
  // The rows try several ways out of the folder: a folder named "..", a child below it, a slash
  // inside a folder name, and a file name that climbs by itself. Each folder row gives an id, a
  // parent id, a name and a path, so row 3 hangs below row 2.
  const std::string table =
      "[folder]\r\n1|0|\\|\\|0\r\n2|1|..|\\..\\|0\r\n3|2|etc|\\..\\etc\\|0\r\n4|1|a/b|\\a/b\\|0\r\n"
      "\r\n[ftable]\r\n9|2|../../escape.txt\r\n";
  WriteWholeFile(scratch.Path("folder.txt"), table);
  FileInfo record;
  record.name = "folder.txt";
  // This number is the table's version. It is far above A's own, so an accepted table would
  // replace A's; the later check that A's version stays below 1000 shows it was not taken over.
  record.file_id = 1000;
  record.part = record.total_part = 1;
  record.size = record.total_size = static_cast<int>(table.size());
  record.md5 = "0123456789abcdef";
  record.local_path = scratch.Path("folder.txt");
  record.kind = 2;
  long long length = 0;
  // The program's own writer makes the message, so it arrives in the form of a real folder table
  // and is not passed over as foreign mail.
  ASSERT_TRUE(EmlWriter(record).SaveToEml(scratch.Path("t.eml"), length));
  AppendRaw(user, ReadWholeFile(scratch.Path("t.eml")));

  auto before = a.Listing();
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_EQ(a.Listing(), before);
  EXPECT_LT(CatalogProbe::Table(a.account().id, a.home()).version, 1000);
  // These are places the names would have reached if they had been joined to a local path: outside
  // the staging folder for "..", and a subfolder "a" for the name with a slash.
  EXPECT_FALSE(PathExists(a.home().program_dir + "/data/etc"));
  EXPECT_FALSE(PathExists(a.home().program_dir + "/data/a"));
  EXPECT_FALSE(PathExists(a.engine().StagingPathOf("\\a")));
}

// A local name of another encoding (bytes 0xFF 0xFE) is stored under reversible look-alikes and
// comes back as the same bytes. A name that would still not read back (a catalog of an earlier
// version holding one) keeps the table from being sent, however often the engine looks, and
// the status says why.
TEST_F(SyncEngineTest, NamesOutsideUtf8RoundTripAndNeverLoopThePublish) {
  const std::string user = DovecotServer::User(93);
  Installation a(server_, user);
  // The hex escapes end at the dot, which is not a hex digit, so the name is two raw bytes
  // followed by ".txt". Neither byte can occur in valid UTF-8.
  const std::string local = "\xff\xfe.txt";
  ASSERT_TRUE(a.Put("\\" + LocalName::ToDisk(local), "old archive"));
  ASSERT_TRUE(a.RunUntilIdle());
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  ASSERT_EQ(b.engine().DownloadFile("\\" + LocalName::ToDisk(local), b.Path("dl")), 0);
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(ReadWholeFile(b.Path("dl/" + local)), "old archive");

  {
    SqlDatabase db;
    db.Open(a.home().CatalogPath(), 1000);
    // Writes the raw bytes straight into the catalog, past LocalName::ToDisk, to get a name that
    // could not be entered through the engine call above. The store is closed at the end of the
    // block, before the engine works on the catalog again.
    db.Execute("update file set file_name=? where account_id=?", {local, a.account().id});
  }
  // A change of the tree gives the engine a reason to send a new table, which the unreadable name
  // then has to prevent.
  ASSERT_TRUE(a.engine().AddFolder("\\later"));
  // Single steps in a fixed number take the place of RunUntilIdle, since the pending change is
  // expected to stay unpublished.
  for (int round = 0; round < 20; ++round) {
    EngineDriver::UploadStep(a.engine());
    EngineDriver::DownloadStep(a.engine());
  }
  EXPECT_EQ(CountParts(MailboxContents(server_, user), "table"), 1) << "nothing more was sent";
  EXPECT_TRUE(AccountService(nullptr, a.home()).ReadDiskState(a.account().id).table_unreadable);
}

TEST_F(SyncEngineTest, SameFileInTwoAccountsAtOnce) {
  const std::string first = DovecotServer::User(41), second = DovecotServer::User(42);
  TempHome home;
  ProgramHome shared = ProgramHome::At(home.Path("program"));
  AccountInfo one{
      0,  first, DovecotServer::kPassword, "localhost", server_.plain_port, 0, 1, 0, "password",
      "", "",    TestDiskKey(first)};
  AccountInfo two{
      0,  second, DovecotServer::kPassword, "localhost", server_.plain_port, 0, 1, 0, "password",
      "", "",     TestDiskKey(second)};
  // Both accounts live in one program home, so the two engines share a catalog and its folders
  // while they work. The upload must keep their files apart although name, content and digest are
  // equal.
  EXPECT_TRUE(CatalogStore(0, nullptr, shared).AddAccount(one));
  EXPECT_TRUE(CatalogStore(0, nullptr, shared).AddAccount(two));
  SyncEngine engine_one(nullptr, shared), engine_two(nullptr, shared);
  // Open prepares an engine without starting workers, which leaves the timing of each step to the
  // test.
  ASSERT_TRUE(engine_one.Open(one));
  ASSERT_TRUE(engine_two.Open(two));
  const std::string bytes = Bytes(3 * kMb + 7, 6);  // same digest, so the same message stem
  for (SyncEngine* engine : {&engine_one, &engine_two}) {
    // AddFile expects the content at the staging path already, so the copy is written first. The
    // same order holds wherever a test here queues a file by hand.
    std::string staged = engine->StagingPathOf("\\same.bin");
    WriteWholeFile(staged, bytes);
    ASSERT_TRUE(engine->AddFile("\\same.bin"));
  }
  // std::launch::async forces a thread of its own for each step; the default policy could defer
  // both and run them one after the other in get().
  auto upload_one = std::async(std::launch::async, [&] { EngineDriver::UploadStep(engine_one); });
  auto upload_two = std::async(std::launch::async, [&] { EngineDriver::UploadStep(engine_two); });
  upload_one.get();
  upload_two.get();
  // The download step also handles the folder tables. Without it the parts would be in the
  // mailboxes, but no table would name the file for the readers below.
  EngineDriver::DownloadStep(engine_one);
  EngineDriver::DownloadStep(engine_two);
  for (const std::string& user : {first, second}) {
    Installation reader(server_, user);
    ASSERT_TRUE(reader.RunUntilIdle());
    ASSERT_EQ(reader.engine().DownloadFile("\\same.bin", reader.Path("dl")), 0);
    ASSERT_TRUE(reader.RunUntilIdle());
    EXPECT_TRUE(ReadWholeFile(reader.Path("dl/same.bin")) == bytes) << user;
  }
}

TEST_F(SyncEngineTest, ShortOrMissingStagedCopyFailsWithoutSpinning) {
  const std::string user = DovecotServer::User(43);
  Installation a(server_, user);
  ASSERT_TRUE(a.Put("\\short.bin", Bytes(2 * kMb, 7)));
  ASSERT_TRUE(a.Put("\\missing.bin", Bytes(10, 8)));
  // The same seed makes this a prefix of the original: the first 1048576 bytes are unchanged, so
  // part 1 is still whole, while part 2 finds 5 bytes instead of a full megabyte.
  WriteWholeFile(a.StagedPath("\\short.bin"), Bytes(kMb + 5, 7));
  unlink(a.StagedPath("\\missing.bin").c_str());
  // Run on its own thread so that the wait can have a limit. A step that kept picking up the same
  // failing part would never return.
  auto step = std::async(std::launch::async, [&] { EngineDriver::UploadStep(a.engine()); });
  ASSERT_EQ(step.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a part that always fails must not keep the step in its queue loop";
  std::map<std::string, std::string> contents = MailboxContents(server_, user);
  EXPECT_EQ(CountParts(contents, "part"), 1) << "only part 1 of short.bin was whole";
  std::vector<FileInfo> queued;
  EXPECT_TRUE(CatalogStore(a.account().id, nullptr, a.home()).GetUpTasks(queued));
  EXPECT_EQ(queued.size(), 2u) << "part 2 of short.bin and missing.bin wait";
  // Gives the engine its chance to publish while short.bin has just one of its two parts stored. B
  // then shows that nothing was announced too early.
  EngineDriver::DownloadStep(a.engine());
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_TRUE(b.Listing().empty()) << "no folder table names a file whose parts are not all stored";
}

TEST_F(SyncEngineTest, NewFileSurvivesANewerRemoteTable) {
  const std::string user = DovecotServer::User(44);
  Installation a(server_, user);
  Installation b(server_, user);
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(b.engine().AddFolder("\\from-b"));
  ASSERT_TRUE(b.engine().AddFolder("\\from-b-2"));
  ASSERT_TRUE(b.RunUntilIdle());
  // Queued without an upload step, so the take-over that follows finds a file that only A knows
  // and that no table in the mailbox mentions.
  ASSERT_TRUE(a.Put("\\new.txt", "added before the take-over"));
  EngineDriver::DownloadStep(a.engine());  // meets B's newer table while new.txt waits for upload
  EXPECT_EQ(a.Listing().count("\\new.txt"), 1u) << "the queued file keeps its name row";
  EXPECT_EQ(a.Listing().count("\\from-b"), 1u) << "the newer table is merged at once";
  ASSERT_TRUE(a.RunUntilIdle());
  std::map<std::string, std::string> contents = MailboxContents(server_, user);
  EXPECT_EQ(CountParts(contents, "part"), 1) << "the new file reached the mailbox";
  EXPECT_EQ(CountParts(contents, "table"), 1) << "the merged table replaced B's";
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(b.Listing(), a.Listing());
}

// The installation moves one part at a time from now on: small parts then share one APPEND.
void OneTransfer(Installation& home) {
  CatalogStore settings(0, nullptr, home.home());
  // Stored before the restart because the engine that comes up afterwards is the one that works
  // with it. Callers must do this before they queue files.
  ASSERT_TRUE(settings.SetIntSetting(SyncEngine::kTransfersSetting, 1));
  home.Restart();
}

// Parts appended together are counted as stored before a scan links their messages. A table
// pass that runs between the two (its scan listed the mailbox before the APPEND) leaves those
// files out: it must not take their change for published, or the engine would turn idle with
// files no table names.
TEST_F(SyncEngineTest, FilesStoredAfterTheListingWaitForTheNextTable) {
  const std::string user = DovecotServer::User(138);
  Installation a(server_, user);
  OneTransfer(a);
  ASSERT_TRUE(a.Put("\\first.txt", "published first"));
  ASSERT_TRUE(a.RunUntilIdle());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(a.Put("\\f" + std::to_string(i) + ".txt", "batched " + std::to_string(i)));
  EngineDriver::UploadStep(a.engine());  // one APPEND of three messages, their UIDs not learnt
  {
    // A table pass on its own connection, with no scan before it. The three messages are therefore
    // in the mailbox while the catalog has no UIDs for them, which is the gap described above.
    TableSync tables(a.account(), a.home(), nullptr);
    ImapClient client;
    std::atomic<bool> running{true};
    ASSERT_TRUE(OpenMailbox(client, server_, user));
    EXPECT_TRUE(tables.Run(client, running));
  }
  CatalogStore store(a.account().id, nullptr, a.home());
  int changes = 0;
  ASSERT_TRUE(store.GetUpFolderCount(changes));
  // The pass succeeded, yet the change counter must stay above zero. If it were cleared here, the
  // next run would have no reason to write the table that names the three files.
  EXPECT_GT(changes, 0) << "the three files are not in a table yet";
  ASSERT_TRUE(a.RunUntilIdle());
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  // first.txt and the three batched files.
  EXPECT_EQ(b.Listing().size(), 4u);
}

// A stored part that no listing links (its message gone, its source too) holds nothing back:
// the engine still turns idle rather than waiting for a table it can never write.
TEST_F(SyncEngineTest, APartNoListingCanLinkKeepsNothingWaiting) {
  const std::string user = DovecotServer::User(139);
  Installation a(server_, user);
  OneTransfer(a);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(a.Put("\\f" + std::to_string(i) + ".txt", "lost " + std::to_string(i)));
  EngineDriver::UploadStep(a.engine());
  {
    ImapClient client;
    std::set<std::string> uids;
    ASSERT_TRUE(OpenMailbox(client, server_, user) && client.FetchUidList(uids));
    // Two messages are exactly the two parts: no folder table has been sent, so deleting all UIDs
    // removes only stored parts.
    ASSERT_EQ(uids.size(), 2u);
    ASSERT_TRUE(client.DeleteMessages(std::vector<std::string>(uids.begin(), uids.end())));
  }
  // Takes away the other way to recover the parts. With message and source both gone, the final
  // run can only succeed by no longer waiting for them.
  CatalogProbe::ForgetUnlinkedSources(a.account().id, a.home());
  EXPECT_TRUE(a.RunUntilIdle());
}

TEST_F(SyncEngineTest, StopDuringAnAppendThenRestartCompletesTheFile) {
  const std::string user = DovecotServer::User(45);
  // The third argument raises the part size to 64 MB, so the 60 MB file is one single part. That
  // keeps the append long enough to interrupt and makes the queue count below exactly 1.
  Installation a(server_, user, 64);
  const std::string bytes = Bytes(60 * kMb, 9);
  ASSERT_TRUE(a.Put("\\big.bin", bytes));
  SyncEngine& engine = a.engine();
  std::thread uploader([&] { EngineDriver::UploadStep(engine); });
  TransferInfo info;
  // Waits until the engine reports an upload under way, so that Stop falls into the transfer and
  // not before it. The loop gives up after 5000 pauses of a millisecond, so a transfer that never
  // starts cannot hang the test.
  for (int i = 0; i < 5000 && !engine.progress().GetUploadInfo(info); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine.Stop();
  uploader.join();
  std::vector<FileInfo> queued;
  EXPECT_TRUE(CatalogStore(a.account().id, nullptr, a.home()).GetUpTasks(queued));
  ASSERT_EQ(queued.size(), 1u) << "the part stays queued";
  // An append cut off midway must leave no message. Otherwise the repeated upload would store the
  // part a second time.
  EXPECT_EQ(CountParts(MailboxContents(server_, user), "part"), 0);

  // A stopped engine is not used again; the new one finds the part in the catalog's queue and
  // sends it from the staged copy.
  a.Restart();
  ASSERT_TRUE(a.RunUntilIdle());
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  ASSERT_EQ(b.engine().DownloadFile("\\big.bin", b.Path("dl")), 0);
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_TRUE(ReadWholeFile(b.Path("dl/big.bin")) == bytes);
}

TEST_F(SyncEngineTest, DownloadKilledMidwayCompletesAfterRestart) {
  const std::string user = DovecotServer::User(47);
  Installation a(server_, user);
  // 24 full parts and one of 3 bytes, so 25 download tasks. That leaves room to kill the runner
  // with some done and some still waiting.
  const std::string bytes = Bytes(24 * kMb + 3, 10);
  ASSERT_TRUE(a.Put("\\killed.bin", bytes));
  ASSERT_TRUE(a.RunUntilIdle());
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  ASSERT_EQ(b.engine().DownloadFile("\\killed.bin", b.Path("dl")), 0);

  char self[4096];
  // readlink does not end its result with a zero byte, so the string is built from the returned
  // length. The runner program is expected in the same directory as this test binary.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string runner = std::string(self, static_cast<size_t>(n));
  runner = runner.substr(0, runner.rfind('/')) + "/engine_runner";
  // A real process is needed because SIGKILL gives it no chance to clean up, which a thread or a
  // stopped engine could not imitate. The runner works on B's program home, while B's own engine
  // takes no steps.
  pid_t pid = fork();
  if (pid == 0) {
    execl(runner.c_str(), runner.c_str(), b.home().program_dir.c_str(), user.c_str(), nullptr);
    // Reached only if execl failed. _exit skips the exit handlers and buffers copied from the
    // parent, which would otherwise run or be written twice.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::vector<FileInfo> queued;
  for (int i = 0; i < 20000; ++i) {
    queued.clear();
    EXPECT_TRUE(CatalogStore(b.account().id, nullptr, b.home()).GetDownTasks(queued));
    // Leaves the loop once at least 10 of the 25 parts are done. The last count read stays in
    // `queued`, so the check after the kill uses the state shortly before it.
    if (queued.size() <= 15) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  int status = 0;
  // Waiting makes sure the process is really gone before B is restarted on the same home. A runner
  // that ended by itself, or never started, fails the signal check below.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the runner was killed, not finished";
  EXPECT_GT(queued.size(), 0u);
  // The parts already fetched stay in the working file for the next run, and the final name
  // appears only when the file is complete.
  EXPECT_TRUE(PathExists(DownloadWorker::WorkingPath(b.Path("dl/killed.bin"))));
  EXPECT_FALSE(PathExists(b.Path("dl/killed.bin")));

  b.Restart();
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_TRUE(ReadWholeFile(b.Path("dl/killed.bin")) == bytes);
  EXPECT_FALSE(PathExists(DownloadWorker::WorkingPath(b.Path("dl/killed.bin"))));
}

// What a running engine tells its observer, in the order it happens.
class EventLog : public DiskObserver {
 public:
  // The log keeps each path as it is told: a queued file comes in disk form with backslashes,
  // while parts and ended files carry slashes. Expected strings must match, as in "queued up
  // \\e.txt" and "done /e.txt".
  void FileQueued(const std::string& path, bool upload) override {
    Add(std::string(upload ? "queued up " : "queued down ") + path);
  }
  void PartMoved(const FinishedTransfer& part) override { Add("part " + part.path); }
  void FileEnded(const FinishedTransfer& file) override {
    Add(std::string(file.ok ? "done " : "failed ") + file.path);
  }
  void TreeChanged() override { Add("tree"); }
  void ConnectionChanged(NetError error) override {
    Add(std::string("connection ") + NetErrorEnglish(error));
  }
  void Idle() override { Add("idle"); }

  // Waits (without polling) until the events so far satisfy `done`; the events.
  using Events = std::vector<std::string>;
  // The condition is tested before the first wait, so an event that came earlier is found at once.
  // It runs with the lock held and must not call back into the log. On timeout the events so far
  // are returned all the same, so callers have to check for what they wanted.
  Events WaitUntil(const std::function<bool(const Events&)>& done, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    told_.wait_for(guard, limit, [&] { return done(events_); });
    return events_;
  }
  Events WaitFor(const std::string& what, std::chrono::seconds limit) {
    return WaitUntil(
        [&](const Events& now) { return std::find(now.begin(), now.end(), what) != now.end(); },
        limit);
  }

 private:
  // Called from the engine's threads while the test waits. The lock is released before the notify,
  // so a woken waiter does not run straight into it.
  void Add(const std::string& event) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(event);
    }
    told_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable told_;
  // Guarded by lock_ and only ever appended to, so a position found in one returned copy stays
  // valid in later ones.
  std::vector<std::string> events_;
};

// Returns events.size() when the event is missing. "Less than size" therefore means it was heard,
// and a missing event sorts after all others.
size_t Position(const std::vector<std::string>& events, const std::string& what) {
  return static_cast<size_t>(std::find(events.begin(), events.end(), what) - events.begin());
}

// The engine says what happens as it happens: the file queued, its part stored, the file done,
// and then that it is idle; a server that cannot be reached is told.
TEST_F(SyncEngineTest, ObserversHearEachEventAsItHappens) {
  const std::string user = DovecotServer::User(7);
  TempHome home;
  ProgramHome program = ProgramHome::At(home.Path("p"));
  AccountInfo account = AddAccountIn(program, user);
  SyncEngine engine(nullptr, program);
  EventLog log;
  // Registered before Start so that the first events are not missed.
  engine.AddObserver(&log);
  ASSERT_TRUE(engine.Start(account));
  // Something must be told before the first "idle". An empty log also gives position 0 and fails
  // here.
  ASSERT_NE(Position(log.WaitFor("idle", std::chrono::seconds(20)), "idle"), 0u);
  WriteWholeFile(engine.StagingPathOf("\\e.txt"), "event");
  ASSERT_TRUE(engine.AddFile("\\e.txt"));
  std::vector<std::string> events = log.WaitFor("done /e.txt", std::chrono::seconds(20));
  const size_t queued = Position(events, "queued up \\e.txt");
  const size_t part = Position(events, "part /e.txt");
  const size_t done = Position(events, "done /e.txt");
  // Once "done" is known to be present, the two order checks also prove the others were heard,
  // since a missing event would have the position events.size().
  ASSERT_LT(done, events.size());
  EXPECT_LT(queued, part);
  EXPECT_LT(part, done);
  // Idle again only once the file is published: the second "idle" comes after it.
  events = log.WaitUntil(
      [&](const EventLog::Events& now) {
        // The search starts at the "done" event because an earlier "idle" is already in the log.
        // That position is still valid, as the log only grows.
        return std::find(now.begin() + static_cast<long>(done), now.end(), "idle") != now.end();
      },
      std::chrono::seconds(20));
  EXPECT_NE(std::find(events.begin() + static_cast<long>(done), events.end(), "idle"),
            events.end());
  EXPECT_TRUE(engine.IsPublished());
  EXPECT_EQ(Position(events, std::string("connection ") + NetErrorEnglish(NetError::kNone)),
            events.size())
      << "a connection that never failed is no news";
  engine.Stop();
  // The workers must have ended before the observer is removed. The log is declared after the
  // engine and so destroyed before it; an engine still holding the pointer would be left with a
  // dead observer.
  engine.Join();
  engine.RemoveObserver(&log);

  AccountInfo closed = AddAccountIn(program, DovecotServer::User(8));
  // Only the copy handed to Start is changed, after the account has been stored.
  closed.port = 1;  // nothing listens there
  SyncEngine unreachable(nullptr, program);
  EventLog refused;
  unreachable.AddObserver(&refused);
  ASSERT_TRUE(unreachable.Start(closed));
  const std::string said = std::string("connection ") + NetErrorEnglish(NetError::kRefused);
  events = refused.WaitFor(said, std::chrono::seconds(20));
  EXPECT_LT(Position(events, said), events.size());
  unreachable.Stop();
  unreachable.Join();
  unreachable.RemoveObserver(&refused);
}

// An account that changes while a command still holds its engine (a long upload, say): the
// engine leaves at once and lets go of the workers, yet stays whole for that command; what the
// command queues through it is sent by the account's next engine, and the old one goes with
// its last holder.
TEST_F(SyncEngineTest, EngineThatLeftStaysWholeForItsLastHolder) {
  const std::string user = DovecotServer::User(32);
  TempHome home;
  ProgramHome program = ProgramHome::At(home.Path("p"));
  const AccountInfo account = AddAccountIn(program, user);
  TransferProgress progress;
  EventLog log;
  Disk disk(nullptr, program, &progress, &log);
  Disk::Handle held = disk.Engine(account);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->has_workers());
  AccountInfo changed = account;
  // One differing field is enough for Follow to treat the account as changed; the call with the
  // unchanged account before it must report false.
  changed.part_size = 2;
  auto never = [](const DiskEngine&) { return false; };
  EXPECT_FALSE(disk.Follow({account}, held->transfer_sessions(), never)) << "nothing changed";
  ASSERT_TRUE(disk.Follow({changed}, held->transfer_sessions(), never));
  EXPECT_EQ(disk.Find(user), nullptr);
  EXPECT_FALSE(held->running());
  // A weak pointer observes the engine without counting as a holder, so its expiry shows exactly
  // when the last owner let go.
  std::weak_ptr<DiskEngine> left = held;
  disk.Tend();
  ASSERT_FALSE(left.expired()) << "held by the command";
  WriteWholeFile(held->StagingPathOf("\\late.txt"), "queued by the command");
  ASSERT_TRUE(held->AddFile("\\late.txt"));
  // Asked for while the old engine is still held. The new one can only get the workers if the old
  // one gave them up on leaving, not on destruction.
  Disk::Handle next = disk.Engine(changed);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->has_workers()) << "the engine that left let go of the workers";
  held.reset();
  disk.Tend();
  EXPECT_TRUE(left.expired());
  // The file was queued through the old engine. It is found here because both work on the same
  // catalog, and the log then hears the new engine finish it.
  EXPECT_TRUE(next->ItemExists("\\late.txt"));
  const auto events = log.WaitFor("done /late.txt", std::chrono::seconds(30));
  EXPECT_LT(Position(events, "done /late.txt"), events.size());
}

// While another process runs an account's workers, the engine a window opens follows that
// run (its parts and files reach the window's record, its tree the window's engine) and takes
// the workers over once that process ends.
TEST_F(SyncEngineTest, EngineFollowsTheProcessThatRunsTheWorkersAndTakesOver) {
  const std::string user = DovecotServer::User(33);
  TempHome home;
  ProgramHome program = ProgramHome::At(home.Path("p"));
  const AccountInfo account = AddAccountIn(program, user);
  // This engine plays the other process. It shares only the program home with the Disk below and
  // has its own observer, so anything that reaches `log` or `progress` has come by way of
  // following.
  auto other = std::make_unique<SyncEngine>(nullptr, program);
  EventLog other_log;
  other->AddObserver(&other_log);
  ASSERT_TRUE(other->Start(account));
  TransferProgress progress;
  EventLog log;
  Disk disk(nullptr, program, &progress, &log);
  bool busy = false;
  Disk::Handle engine = disk.Engine(account, &busy);
  // Disk hands out an engine even when the workers are taken; `busy` tells the caller so, and
  // has_workers stays false until a later Tend succeeds.
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(busy);
  EXPECT_FALSE(engine->has_workers());
  EXPECT_FALSE(disk.Tend()) << "the other process still runs the workers";
  WriteWholeFile(other->StagingPathOf("\\theirs.txt"), "moved by the other process");
  ASSERT_TRUE(other->AddFile("\\theirs.txt"));
  auto events = log.WaitFor("done /theirs.txt", std::chrono::seconds(30));
  ASSERT_LT(Position(events, "done /theirs.txt"), events.size());
  events = log.WaitFor("tree", std::chrono::seconds(30));
  ASSERT_LT(Position(events, "tree"), events.size());
  EXPECT_TRUE(engine->ItemExists("\\theirs.txt")) << "the followed tree reached this engine";
  const std::vector<FinishedTransfer> finished = progress.Finished();
  ASSERT_FALSE(finished.empty()) << "the other process's file reached this record";
  EXPECT_EQ(finished.back().path, "/theirs.txt");
  other->Stop();
  other->Join();
  other->RemoveObserver(&other_log);
  // The other engine is stopped, joined and destroyed first, so that its claim on the account is
  // gone when Tend tries to take the workers over.
  other.reset();
  EXPECT_TRUE(disk.Tend());
  EXPECT_TRUE(engine->has_workers());
  WriteWholeFile(engine->StagingPathOf("\\mine.txt"), "moved here");
  ASSERT_TRUE(engine->AddFile("\\mine.txt"));
  events = log.WaitFor("done /mine.txt", std::chrono::seconds(30));
  EXPECT_LT(Position(events, "done /mine.txt"), events.size());
}

TEST_F(SyncEngineTest, WorkersRunAndStopPromptly) {
  const std::string user = DovecotServer::User(46);
  TempHome home;
  ProgramHome program = ProgramHome::At(home.Path("p"));
  AccountInfo account = AddAccountIn(program, user);
  SyncEngine engine(nullptr, program);
  // A short pause between worker steps lets the engine notice the new file and turn idle well
  // within the 300 checks of 50 ms, about 15 seconds, below.
  engine.step_pause_ms = 100;
  ASSERT_TRUE(engine.Start(account));
  WriteWholeFile(engine.StagingPathOf("\\w.txt"), "worker");
  ASSERT_TRUE(engine.AddFile("\\w.txt"));
  bool idle = false;
  for (int i = 0; i < 300 && !idle; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle = engine.IsIdle();
  }
  EXPECT_TRUE(idle);
  auto start = std::chrono::steady_clock::now();
  // Stop only asks the workers to end and has to return within 50 ms; Join does the waiting. Both
  // limits are measured from the same start, so the 5 seconds cover the two calls together.
  EXPECT_TRUE(engine.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  engine.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(CountParts(MailboxContents(server_, user), "part"), 1);
}

TEST_F(SyncEngineTest, SecondEngineOfTheSameAccountIsRefused) {
  const std::string user = DovecotServer::User(58);
  TempHome home;
  ProgramHome program = ProgramHome::At(home.Path("p"));
  AccountInfo account = AddAccountIn(program, user);
  SyncEngine first(nullptr, program), second(nullptr, program);
  first.step_pause_ms = second.step_pause_ms = 100;
  ASSERT_TRUE(first.Start(account));
  // The refusal must also name the account in last_error, since the caller has nothing else to
  // show the user.
  EXPECT_FALSE(second.Start(account));
  EXPECT_NE(second.last_error().find("already syncing " + user), std::string::npos);
  first.Stop();
  // Join has to come before the second Start: after Stop alone the workers may still be running
  // and holding the claim. The refused engine can be started again as it is.
  first.Join();
  EXPECT_TRUE(second.Start(account)) << "the claim ends with the workers";
  second.Stop();
  second.Join();
}

}  // namespace
