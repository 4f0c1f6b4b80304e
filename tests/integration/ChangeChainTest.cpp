// Changes of the folder table travelling as change messages between whole tables: read in any
// order the server gives them, never applied without what they follow, carried away by the next
// whole table, and that table readable by an installation that knows tables only; whole tables
// cut into pieces where the server takes small messages only.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/CatalogStore.h"
#include "crypto/DiskCipher.h"
#include "engine/MailboxScan.h"
#include "engine/TableSync.h"
#include "mail/ImapClient.h"
#include "message/FolderTable.h"
#include "message/TextCodec.h"
#include "message/TreeDelta.h"
#include "service/AccountService.h"
#include "support/EngineDriver.h"
#include "support/EngineHarness.h"
#include "support/TestLog.h"

namespace {

// How the installation publishes: a change while the chain has fewer than `links` (whatever
// its size next to the table); 0 writes whole tables only.
void PublishChanges(Installation& home, long long links) {
  CatalogStore settings(0, nullptr, home.home());
  ASSERT_TRUE(settings.SetIntSetting(TableSync::kChainShareSetting, 0));
  ASSERT_TRUE(settings.SetIntSetting(TableSync::kMaxChainSetting, links));
}

class ChangeChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Load(error)) << error;
  }

  // The UIDs of the messages of one kind ("table", "change", "part").
  std::vector<std::string> Messages(const std::string& user, const std::string& kind) {
    std::vector<std::string> uids;
    for (const auto& [uid, what] : MailboxContents(server_, user))
      if (what.rfind(kind + " ", 0) == 0) uids.push_back(uid);
    return uids;
  }

  std::string Fetch(const std::string& user, const std::string& uid) {
    ImapClient client;
    std::string text;
    EXPECT_TRUE(OpenMailbox(client, server_, user) && client.FetchMessage(uid, text));
    return text;
  }

  void Delete(const std::string& user, const std::vector<std::string>& uids) {
    ImapClient client;
    ASSERT_TRUE(OpenMailbox(client, server_, user) && client.DeleteMessages(uids));
  }

  void Append(const std::string& user, const std::string& message) {
    ImapClient client;
    ASSERT_TRUE(OpenMailbox(client, server_, user) && AppendText(client, message));
  }

  // A new installation of the account lists what `home` lists.
  void FreshHomeLists(const std::string& user, const std::map<std::string, std::string>& listing) {
    Installation fresh(server_, user);
    ASSERT_TRUE(fresh.RunUntilIdle());
    EXPECT_EQ(fresh.Listing(), listing);
  }

  DovecotServer server_;
};

// Each change carries its own lines, and whatever order the server lists the chain in, a new
// installation reads it whole.
TEST_F(ChangeChainTest, ChangesAreSmallAndReadInEveryOrderTheServerGives) {
  const std::string user = DovecotServer::User(34);
  Installation a(server_, user);
  PublishChanges(a, TableSync::kMaxChain);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(a.Put("\\f" + std::to_string(i) + ".txt", "bytes"));
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_EQ(a.engine().Move("\\f1.txt", "\\g1.txt"), 0);
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(a.engine().AddFolder("\\new"));
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(a.engine().DeleteFile("\\f2.txt"));
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_EQ(Messages(user, "table").size(), 1u);
  const std::vector<std::string> uids = Messages(user, "change");
  ASSERT_EQ(uids.size(), 3u);
  std::vector<std::string> changes;
  for (const std::string& uid : uids) {
    changes.push_back(Fetch(user, uid));
    TreeDelta delta;
    FileInfo meta;
    ASSERT_TRUE(FolderTable::ParseChange(changes.back(), delta, meta, TestCipher(user).get()));
    // The item, its mark, and the root line that names what the change follows.
    EXPECT_LE(delta.size(), 3u);
  }
  const std::map<std::string, std::string> listing = a.Listing();
  ASSERT_EQ(listing.count("\\g1.txt"), 1u);
  ASSERT_EQ(listing.count("\\f2.txt"), 0u);
  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    Delete(user, Messages(user, "change"));
    for (int at : order) Append(user, changes[at]);
    FreshHomeLists(user, listing);
  } while (std::next_permutation(order.begin(), order.end()));
}

// A pass that finds the mailbox and the disk as the last one left them (or as its own publish
// left them) does not mark the whole tree again (on a big disk that is most of an idle pass's
// work), until its time comes.
TEST_F(ChangeChainTest, AnUnchangedMailboxIsNotMarkedAgainUntilItsTime) {
  const std::string user = DovecotServer::User(121);
  Installation a(server_, user);
  ASSERT_TRUE(a.Put("\\one.txt", "one"));
  ASSERT_TRUE(a.RunUntilIdle());
  // What marking the tree reads of the catalog: every file's bytes.
  const std::string marking =
      "sql=select file_id, md5, total_size from file_part where account_id=? and part=1";
  auto marked = [&](const std::function<void()>& steps) {
    const size_t before = TestLogText().size();
    steps();
    return TestLogText().find(marking, before) != std::string::npos;
  };
  const auto pass = [&] { EngineDriver::DownloadStep(a.engine()); };
  EXPECT_FALSE(marked([&] {
    for (int i = 0; i < 3; ++i) pass();
  }));
  EXPECT_TRUE(marked([&] {
    TestClock::Advance(MailboxScan::kRemarkMs / 1000 + 1);
    pass();
  })) << "marked again after a while";
  EXPECT_TRUE(marked([&] {
    ASSERT_TRUE(a.engine().AddFolder("\\new"));
    pass();
  })) << "a change here";
  EXPECT_FALSE(marked(pass)) << "its own message, just written, is what the pass expected";
  ASSERT_TRUE(a.RunUntilIdle());
  Installation b(server_, user);
  ASSERT_TRUE(b.RunUntilIdle());
  ASSERT_TRUE(b.engine().AddFolder("\\from-b"));
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_TRUE(marked(pass)) << "a change in the mailbox";
  EXPECT_EQ(a.Listing(), b.Listing());
}

// A change whose predecessor left the mailbox is never applied to another tree, and one that
// cannot be read is set aside; the next whole table brings every change.
TEST_F(ChangeChainTest, AMissingOrRefusedChangeWaitsForTheNextTable) {
  const std::string user = DovecotServer::User(110);
  Installation a(server_, user);
  PublishChanges(a, TableSync::kMaxChain);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.Put("\\f" + std::to_string(i) + ".txt", "bytes"));
  ASSERT_TRUE(a.RunUntilIdle());
  const std::map<std::string, std::string> first = a.Listing();
  ASSERT_EQ(a.engine().Move("\\f1.txt", "\\g1.txt"), 0);
  ASSERT_TRUE(a.RunUntilIdle());
  const std::vector<std::string> lost = Messages(user, "change");
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(a.engine().Move("\\f2.txt", "\\g2.txt"), 0);
  ASSERT_TRUE(a.RunUntilIdle());
  Delete(user, lost);
  // A change of another writer that does not read: set aside, never half-applied.
  TempHome scratch;
  std::string garbled;
  FileInfo record;
  ASSERT_TRUE(FolderTable::WriteChange("[folder]\r\n1|0|\\|\\|0\r\n", 99, std::string(32, 'a'), 77,
                                       1, user, scratch.Path(""), garbled, record,
                                       TestCipher(user).get()));
  Append(user, ReadWholeFile(garbled));

  Installation fresh(server_, user);
  ASSERT_TRUE(fresh.RunUntilIdle());
  EXPECT_EQ(fresh.Listing(), first) << "the second change waits for the first";

  PublishChanges(a, 0);
  ASSERT_TRUE(a.engine().AddFolder("\\later"));
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_EQ(Messages(user, "table").size(), 1u);
  ASSERT_TRUE(fresh.RunUntilIdle());
  EXPECT_EQ(fresh.Listing(), a.Listing());
  EXPECT_EQ(fresh.Listing().count("\\g2.txt"), 1u);
  EXPECT_EQ(fresh.Listing().count("\\later"), 1u);
}

// A chain grows to its length and then the installation that finds it long enough writes a
// whole table, which carries the chain away; another installation follows every step. A change
// that stays alone is carried by a whole table once it is a week old.
TEST_F(ChangeChainTest, ALongEnoughChainEndsInAWholeTable) {
  const std::string user = DovecotServer::User(114);
  Installation a(server_, user), b(server_, user);
  PublishChanges(a, 3);
  ASSERT_TRUE(a.Put("\\start.txt", "start"));
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(b.RunUntilIdle());
  size_t longest = 0, tables_after = 0;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(a.engine().AddFolder("\\d" + std::to_string(i)));
    ASSERT_TRUE(a.RunUntilIdle());
    const size_t chain = Messages(user, "change").size();
    longest = std::max(longest, chain);
    EXPECT_LE(chain, 3u);
    tables_after += chain == 0 ? 1 : 0;
    EXPECT_EQ(Messages(user, "table").size(), 1u);
    ASSERT_TRUE(b.RunUntilIdle());
    EXPECT_EQ(b.Listing(), a.Listing());
  }
  EXPECT_EQ(longest, 3u);
  EXPECT_EQ(tables_after, 2u) << "a whole table after every third change";

  // A change left alone is carried by a whole table within the week, unasked.
  ASSERT_TRUE(a.engine().AddFolder("\\alone"));
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_EQ(Messages(user, "change").size(), 1u);
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_EQ(Messages(user, "change").size(), 1u) << "no whole table before its time";
  TestClock::Advance(TableSync::kWholeTableSeconds + 60);
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_EQ(Messages(user, "change").size(), 0u);
  EXPECT_EQ(Messages(user, "table").size(), 1u);
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(b.Listing(), a.Listing());
}

// Two installations write whole tables at once; they end with one, and an installation that
// reads tables only finds the whole disk in it.
TEST_F(ChangeChainTest, TwoWholeTablesAtOnceEndInOneThatEarlierReadersRead) {
  const std::string user = DovecotServer::User(112);
  Installation a(server_, user), b(server_, user);
  for (Installation* home : {&a, &b}) PublishChanges(*home, TableSync::kMaxChain);
  ASSERT_TRUE(a.Put("\\x.txt", "x"));
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(b.RunUntilIdle());
  ASSERT_EQ(a.engine().Move("\\x.txt", "\\y.txt"), 0);
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(b.RunUntilIdle());
  ASSERT_EQ(Messages(user, "change").size(), 1u);
  for (Installation* home : {&a, &b}) PublishChanges(*home, 0);
  ASSERT_TRUE(a.engine().AddFolder("\\from-a"));
  ASSERT_TRUE(b.engine().AddFolder("\\from-b"));
  auto other = std::async(std::launch::async, [&] { return b.RunUntilIdle(); });
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(other.get());
  for (int round = 0; round < 2; ++round)
    for (Installation* home : {&a, &b}) ASSERT_TRUE(home->RunUntilIdle());
  const std::map<std::string, std::string> listing = a.Listing();
  EXPECT_EQ(b.Listing(), listing);
  for (const char* path : {"\\y.txt", "\\from-a", "\\from-b"}) EXPECT_EQ(listing.count(path), 1u);
  EXPECT_EQ(Messages(user, "change").size(), 0u);
  const std::vector<std::string> tables = Messages(user, "table");
  ASSERT_EQ(tables.size(), 1u);

  // What an installation that knows no change messages reads: the whole table alone.
  TreeSnapshot tree;
  FileInfo meta;
  ASSERT_TRUE(
      FolderTable::ParseFolderTable(Fetch(user, tables[0]), tree, meta, TestCipher(user).get()));
  std::set<std::string> paths, listed;
  for (const auto& [id, folder] : tree.folders)
    if (id != kRootFolderId) paths.insert(folder.full_name.substr(0, folder.full_name.size() - 1));
  for (const auto& [id, file] : tree.files)
    paths.insert(tree.folders[file.folder_id].full_name + file.file_name);
  for (const auto& [path, kind] : listing) listed.insert(path);
  EXPECT_EQ(paths, listed);
}

// A whole table larger than the server takes travels in pieces below its limit, which another
// installation joins and in none of which an earlier version finds a table. With a piece gone
// a reader waits (it applies nothing and its clean-up removes nothing, orphans or not) until
// the writer, which no longer finds its table whole, writes it again.
TEST_F(ChangeChainTest, ATableOverTheServersLimitTravelsInPieces) {
  const std::string user = DovecotServer::User(DovecotServer::kSmallTableUser);
  Installation a(server_, user);
  PublishChanges(a, 0);
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(a.Put("\\" + std::string(60, 'n') + std::to_string(i), "x"));
  ASSERT_TRUE(a.RunUntilIdle());
  const std::vector<std::string> pieces = Messages(user, "table");
  ASSERT_GE(pieces.size(), 3u);
  for (const std::string& uid : pieces) {
    const std::string message = Fetch(user, uid);
    EXPECT_LE(message.size(), 24576u);
    std::string wire;
    FileInfo meta;
    ASSERT_TRUE(FolderTable::ReadPiece(message, wire, meta, TestCipher(user).get()));
    std::vector<FolderInfo> folders;
    std::vector<FileNameInfo> files;
    EXPECT_FALSE(FolderTable::ParseText(TextCodec::FromWire(wire), folders, files))
        << "piece " << meta.part << " reads as a table";
  }
  const std::map<std::string, std::string> listing = a.Listing();
  ASSERT_EQ(listing.size(), 120u);
  FreshHomeLists(user, listing);
  const std::string first_piece = Fetch(user, pieces[0]);

  Delete(user, {pieces[1]});
  const size_t parts = Messages(user, "part").size();
  Installation c(server_, user);
  c.SetOrphanGrace(0);
  ASSERT_TRUE(c.RunUntilIdle());
  EXPECT_TRUE(c.Listing().empty());
  EXPECT_EQ(Messages(user, "part").size(), parts) << "a reader that waits removed parts";
  auto waiting = [&] {
    return AccountService(nullptr, c.home()).ReadDiskState(c.account().id).tables_waiting;
  };
  EXPECT_EQ(waiting(), 1) << "the status does not say what waits";
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(c.RunUntilIdle());
  EXPECT_EQ(c.Listing(), listing);
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(Messages(user, "part").size(), parts);
  for (const std::string& uid : Messages(user, "table"))
    EXPECT_EQ(std::count(pieces.begin(), pieces.end(), uid), 0) << "an old piece stayed: " << uid;

  // A piece of a table c never read comes back alone, as if its writer's append were cut short:
  // however old, c neither removes it (only its writer knows it will not be completed) nor
  // cleans up while it waits, even when it writes a whole table; its writer removes it.
  const std::vector<std::string> before = Messages(user, "table");
  Append(user, first_piece);
  std::vector<std::string> after = Messages(user, "table");
  std::erase_if(after, [&](const std::string& uid) {
    return std::count(before.begin(), before.end(), uid) != 0;
  });
  ASSERT_EQ(after.size(), 1u);
  TestClock::Advance(2 * 24 * 3600);
  PublishChanges(c, 0);
  ASSERT_TRUE(c.Put("\\from-c.txt", "c"));
  ASSERT_TRUE(c.RunUntilIdle());
  std::vector<std::string> tables = Messages(user, "table");
  EXPECT_EQ(std::count(tables.begin(), tables.end(), after[0]), 1)
      << "another installation's incomplete table was removed";
  EXPECT_EQ(waiting(), 1);
  EXPECT_EQ(Messages(user, "part").size(), parts + 1);
  ASSERT_TRUE(a.RunUntilIdle());
  tables = Messages(user, "table");
  EXPECT_EQ(std::count(tables.begin(), tables.end(), after[0]), 0) << "its writer left it";
  ASSERT_TRUE(c.RunUntilIdle());
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(c.Listing(), a.Listing());
}

}  // namespace
