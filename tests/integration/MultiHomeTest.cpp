// Several installations on one account change the disk at the same time; nothing a user put
// and saw synced is lost or served with another file's bytes.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "catalog/SqlDatabase.h"
#include "crypto/DiskCipher.h"
#include "engine/RemoteInput.h"
#include "engine/TableSync.h"
#include "engine/Trash.h"
#include "message/EmlWriter.h"
#include "message/FolderTable.h"
#include "message/Md5Digest.h"
#include "service/AccountService.h"
#include "service/DiskCheck.h"
#include "support/CatalogProbe.h"
#include "support/EngineDriver.h"
#include "support/EngineHarness.h"

namespace {

constexpr int kMb = 1048576;

// Three homes on one account and what the disk must hold in the end.
struct Homes {
  Homes(const DovecotServer& fixture, const std::string& user_name)
      : server(fixture), user(user_name), a(fixture, user), b(fixture, user), c(fixture, user) {}
  const DovecotServer& server;
  std::string user;
  Installation a, b, c;
  std::vector<Installation*> all() { return {&a, &b, &c}; }

  void SyncAll(int rounds = 2) {
    for (int round = 0; round < rounds; ++round)
      for (Installation* home : all()) ASSERT_TRUE(home->RunUntilIdle()) << "round " << round;
  }
};

// Appends a folder table written by the test, as another program could.
void AppendTable(const DovecotServer& server, const std::string& user, const std::string& text,
                 int version) {
  TempHome scratch;
  std::string message;
  FileInfo record;
  ASSERT_TRUE(FolderTable::WriteMessage(text, version, user, scratch.Path(""), message, record,
                                        TestCipher(user).get()));
  ImapClient client;
  ASSERT_TRUE(OpenMailbox(client, server, user));
  std::atomic<bool> running{true};
  ASSERT_TRUE(client.AppendFile(StorageMailbox(), message, running));
}

std::string CurrentTableText(Installation& home) {
  // The tree as the catalog holds it, all of it published once the homes have synced.
  TreeSnapshot tree;
  EXPECT_TRUE(CatalogStore(home.account().id, nullptr, home.home()).GetLocalTree(tree));
  return FolderTable::BuildText(tree);
}

// As if the process died after the append and before the catalog heard of it: the parts of
// the file are queued again.
void ForgetAppends(Installation& home, const std::string& path) {
  FileInfo file;
  CatalogStore store(home.account().id, nullptr, home.home());
  ASSERT_TRUE(store.GetFileInfo(path, file));
  SqlDatabase db;
  db.Open(home.home().CatalogPath(), 1000);
  const int n = home.account().id;
  db.Execute("update file_part set state=1, uid='' where account_id=? and file_id=?",
             {n, file.file_id});
  db.Execute(
      "insert into upload_queue(account_id, file_id, part) select account_id, file_id, part "
      "from file_part where account_id=? and file_id=?",
      {n, file.file_id});
}

// Gives the file at `path` in `home` the id of the file at `other_path` in `other`, as two
// installations counting ids the same way used to.
void CollideIds(Installation& home, const std::string& path, Installation& other,
                const std::string& other_path) {
  FileInfo mine, theirs;
  ASSERT_TRUE(CatalogStore(home.account().id, nullptr, home.home()).GetFileInfo(path, mine));
  ASSERT_TRUE(
      CatalogStore(other.account().id, nullptr, other.home()).GetFileInfo(other_path, theirs));
  SqlDatabase db;
  db.Open(home.home().CatalogPath(), 1000);
  const int n = home.account().id;
  for (const char* table : {"file_part", "upload_queue", "file"})
    db.Execute(SqlFormat("update %s set file_id=? where account_id=? and file_id=?", table),
               {theirs.file_id, n, mine.file_id});
}

// Every folder table the scan indexed counts as taken in: the home publishes over them.
void PretendTablesTakenIn(Installation& home) {
  SqlDatabase db;
  db.Open(home.home().CatalogPath(), 1000);
  const int n = home.account().id;
  db.Execute(
      "insert into table_log(account_id, uid, version, md5, content, body) select account_id, "
      "uid, file_id, md5, '', '' from msg where account_id=? and kind=2",
      {n});
}

std::vector<std::string> Digests(Installation& home, const std::vector<std::string>& paths) {
  std::vector<std::string> digests;
  CatalogStore store(home.account().id, nullptr, home.home());
  for (const std::string& path : paths) {
    FileInfo file;
    EXPECT_TRUE(store.GetFileInfo(path, file));
    digests.push_back(file.md5);
  }
  return digests;
}

struct Row {
  const char* name;
  std::function<void(Homes&)> act;
  // Path -> bytes for files, "/" for folders; a "*" in a path matches any text.
  std::map<std::string, std::string> expected;
};

bool Matches(const std::string& pattern, const std::string& path) {
  size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern == path;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return path.size() >= head.size() + tail.size() && path.compare(0, head.size(), head) == 0 &&
         path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
}

class MultiHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Load(error)) << error;
  }

  // Every home lists the same tree, and a fresh home too; it downloads every file.
  void FreshCopy(Homes& homes, std::map<std::string, std::string>& listing,
                 std::map<std::string, std::string>& files) {
    listing = homes.a.Listing();
    EXPECT_EQ(homes.b.Listing(), listing);
    EXPECT_EQ(homes.c.Listing(), listing);
    Installation fresh(server_, homes.user);
    ASSERT_TRUE(fresh.RunUntilIdle());
    ASSERT_EQ(fresh.Listing(), listing);
    DiskCheck check;
    CatalogStore store(fresh.account().id, nullptr, fresh.home());
    ASSERT_TRUE(check.Run(store));
    for (const DiskCheck::Problem& problem : check.problems())
      ADD_FAILURE() << problem.path << ": " << problem.text;
    for (const auto& [path, kind] : listing) {
      if (kind == "folder") continue;
      const std::string folder = fresh.Path("dl") + DiskToLocal(path.substr(0, path.rfind('\\')));
      ASSERT_EQ(fresh.engine().DownloadFile(path, folder), 0) << path;
    }
    ASSERT_TRUE(fresh.RunUntilIdle(200));
    for (const auto& [path, kind] : listing)
      if (kind != "folder") files[path] = ReadWholeFile(fresh.Path("dl") + DiskToLocal(path));
  }

  // Every home lists the same tree; a fresh home gets every file byte for byte; the mailbox
  // holds one folder table and exactly one message per live part.
  void CheckConverged(Homes& homes, const Row& row) {
    homes.SyncAll();
    // What was deleted waits in the trash; emptied on one home, it leaves every home.
    ASSERT_TRUE(homes.b.engine().EmptyTrash());
    for (Installation* home : homes.all()) home->SetOrphanGrace(1);
    TestClock::Advance(2);
    homes.SyncAll();
    std::map<std::string, std::string> listing, files;
    FreshCopy(homes, listing, files);
    if (HasFatalFailure()) return;
    ASSERT_EQ(listing.size(), row.expected.size()) << ::testing::PrintToString(listing);
    for (const auto& [path, kind] : listing) {
      const size_t mark = path.find("冲突");
      EXPECT_TRUE(mark == std::string::npos || path.find("冲突", mark + 1) == std::string::npos)
          << "conflict marks stacked: " << path;
    }
    int parts = 0;
    for (const auto& [pattern, bytes] : row.expected) {
      auto found = std::find_if(listing.begin(), listing.end(),
                                [&](const auto& item) { return Matches(pattern, item.first); });
      ASSERT_NE(found, listing.end()) << pattern;
      if (bytes == "/") {
        EXPECT_EQ(found->second, "folder") << pattern;
        continue;
      }
      EXPECT_TRUE(files[found->first] == bytes) << found->first;
      parts += bytes.empty() ? 1 : static_cast<int>((bytes.size() + kMb - 1) / kMb);
    }
    if (std::getenv("VELQUOR_TEST_CHANGES") != nullptr) {
      // One more change, as a whole table: it carries the chain, which leaves the mailbox.
      CatalogStore settings(0, nullptr, homes.a.home());
      ASSERT_TRUE(settings.SetIntSetting(TableSync::kMaxChainSetting, 0));
      ASSERT_TRUE(homes.a.engine().AddFolder("\\checkpoint"));
      homes.SyncAll();
    }
    std::map<std::string, int> kinds;
    std::set<std::string> part_keys;
    for (const auto& [uid, kind] : MailboxContents(server_, homes.user)) {
      kinds[kind.substr(0, kind.find(' '))]++;
      if (kind.rfind("part", 0) == 0) {
        EXPECT_TRUE(part_keys.insert(kind).second) << "duplicate " << kind;
      }
    }
    EXPECT_EQ(kinds["table"], 1);
    EXPECT_EQ(kinds["change"], 0);
    EXPECT_EQ(kinds["part"], parts) << "exactly the live parts";
  }

  DovecotServer server_;
};

TEST_F(MultiHomeTest, ConcurrentChangesMerge) {
  const std::string big = TestBytes(2 * kMb + 5, 1);
  const std::vector<Row> rows = {
      {"second installation puts before its first sync",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.Put("\\from-a.txt", "a"));
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.Put("\\from-b.bin", big));
         ASSERT_TRUE(h.b.RunUntilIdle());
       },
       {{"\\from-a.txt", "a"}, {"\\from-b.bin", big}}},
      {"concurrent new files with colliding ids",
       [&](Homes& h) {
         h.SyncAll(1);
         ASSERT_TRUE(h.a.Put("\\one.txt", "first file"));
         ASSERT_TRUE(h.b.Put("\\two.txt", "second file, other bytes"));
         CollideIds(h.b, "\\two.txt", h.a, "\\one.txt");
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.RunUntilIdle());
       },
       {{"\\one.txt", "first file"}, {"\\two.txt", "second file, other bytes"}}},
      {"two tables of the same version",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.engine().AddFolder("\\shared"));
         h.SyncAll(1);
         const int version = CatalogProbe::Table(h.a.account().id, h.a.home()).version;
         std::string text = CurrentTableText(h.a);
         text.insert(text.find("\r\n\r\n[ftable]"), "\r\n77|1|twin|\\twin\\|0");
         AppendTable(h.server, h.user, text, version);
         ASSERT_TRUE(h.b.engine().AddFolder("\\from-b"));
       },
       {{"\\shared", "/"}, {"\\twin", "/"}, {"\\from-b", "/"}}},
      {"rename against put",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.engine().AddFolder("\\f"));
         h.SyncAll(1);
         ASSERT_EQ(h.a.engine().Move("\\f", "\\g"), 0);
         ASSERT_TRUE(h.b.Put("\\f\\new.txt", "put into f"));
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.RunUntilIdle());
       },
       {{"\\g", "/"}, {"\\g\\new.txt", "put into f"}}},
      {"delete against rename, put into a deleted folder",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.engine().AddFolder("\\f"));
         ASSERT_TRUE(h.a.engine().AddFolder("\\h"));
         ASSERT_TRUE(h.a.Put("\\f\\doc.txt", "document"));
         h.SyncAll(1);
         ASSERT_TRUE(h.a.engine().DeleteFile("\\f\\doc.txt"));
         ASSERT_TRUE(h.a.engine().DeleteFolder("\\h"));
         ASSERT_EQ(h.b.engine().Move("\\f\\doc.txt", "\\f\\doc2.txt"), 0);
         ASSERT_TRUE(h.c.Put("\\h\\n.txt", "put into h"));
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.RunUntilIdle());
         ASSERT_TRUE(h.c.RunUntilIdle());
       },
       {{"\\f", "/"}, {"\\f\\doc2.txt", "document"}, {"\\h", "/"}, {"\\h\\n.txt", "put into h"}}},
      {"same name, different bytes",
       [&](Homes& h) {
         h.SyncAll(1);
         ASSERT_TRUE(h.a.Put("\\same.txt", "bytes of a"));
         ASSERT_TRUE(h.b.Put("\\same.txt", "bytes of b!", 946598400));  // older, stored later
         ASSERT_TRUE(h.c.Put("\\same.txt", "bytes of a"));
         // The file stored first keeps the name, whatever the files' own times.
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.RunUntilIdle());
         ASSERT_TRUE(h.c.RunUntilIdle());
       },
       {{"\\same.txt", "bytes of a"}, {"\\same (冲突 *).txt", "bytes of b!"}}},
      {"hostile top version",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.Put("\\before.txt", "before"));
         h.SyncAll(1);
         std::string text = CurrentTableText(h.a);
         text.insert(text.find("\r\n\r\n[ftable]"), "\r\n88|1|top|\\top\\|0");
         AppendTable(h.server, h.user, text, INT_MAX);
         h.SyncAll(1);
         ASSERT_TRUE(h.b.Put("\\after.txt", "after the top version"));
         ASSERT_TRUE(h.b.RunUntilIdle());
       },
       {{"\\before.txt", "before"}, {"\\top", "/"}, {"\\after.txt", "after the top version"}}},
      {"replace by rm and put",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.engine().AddFolder("\\d"));
         ASSERT_TRUE(h.a.Put("\\d\\f.txt", "old bytes"));
         h.SyncAll(1);
         ASSERT_TRUE(h.a.engine().DeleteFile("\\d\\f.txt"));
         ASSERT_TRUE(h.a.Put("\\d\\f.txt", "new bytes"));
         for (Installation* home : {&h.a, &h.b, &h.c}) ASSERT_TRUE(home->RunUntilIdle());
       },
       {{"\\d", "/"}, {"\\d\\f.txt", "new bytes"}}},
      {"replace as put --update does",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.Put("\\f.txt", "old bytes"));
         h.SyncAll(1);
         ASSERT_TRUE(h.a.Put("\\.velquor-update.f.txt", "new bytes"));
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.a.engine().DeleteFile("\\f.txt"));
         ASSERT_EQ(h.a.engine().Move("\\.velquor-update.f.txt", "\\f.txt"), 0);
         for (Installation* home : {&h.c, &h.a, &h.b}) ASSERT_TRUE(home->RunUntilIdle());
       },
       {{"\\f.txt", "new bytes"}}},
      {"a home that missed two publishes",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.Put("\\x.txt", "x"));
         ASSERT_TRUE(h.a.Put("\\y.txt", "y"));
         h.SyncAll(1);
         ASSERT_TRUE(h.a.engine().DeleteFile("\\x.txt"));
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_EQ(h.a.engine().Move("\\y.txt", "\\y2.txt"), 0);
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.RunUntilIdle());
       },
       {{"\\y2.txt", "y"}}},
      {"three homes change at once",
       [&](Homes& h) {
         for (const char* name : {"\\x.txt", "\\y.txt", "\\z.txt"})
           ASSERT_TRUE(h.a.Put(name, name));
         h.SyncAll(1);
         ASSERT_TRUE(h.a.engine().DeleteFile("\\x.txt"));
         ASSERT_TRUE(h.b.engine().DeleteFile("\\y.txt"));
         ASSERT_EQ(h.c.engine().Move("\\z.txt", "\\z2.txt"), 0);
         std::vector<std::future<bool>> runs;
         for (Installation* home : h.all())
           runs.push_back(std::async(std::launch::async, [home] { return home->RunUntilIdle(); }));
         for (auto& run : runs) ASSERT_TRUE(run.get());
       },
       {{"\\z2.txt", "\\z.txt"}}},
      {"offline for several rounds with changes of its own",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.Put("\\x.txt", "x"));
         ASSERT_TRUE(h.a.Put("\\y.txt", "y"));
         h.SyncAll(1);
         ASSERT_TRUE(h.c.engine().AddFolder("\\c-own"));
         ASSERT_TRUE(h.c.Put("\\c-own\\c.txt", "c"));
         ASSERT_TRUE(h.a.engine().DeleteFile("\\x.txt"));
         for (int round = 0; round < 3; ++round) {
           ASSERT_TRUE(h.a.RunUntilIdle());
           ASSERT_TRUE(h.b.RunUntilIdle());
           if (round == 0) {
             ASSERT_EQ(h.b.engine().Move("\\y.txt", "\\y2.txt"), 0);
           } else if (round == 1) {
             ASSERT_TRUE(h.a.Put("\\w.txt", "w"));
           }
         }
         ASSERT_TRUE(h.c.RunUntilIdle());
       },
       {{"\\y2.txt", "y"}, {"\\w.txt", "w"}, {"\\c-own", "/"}, {"\\c-own\\c.txt", "c"}}},
      {"delete against rename of a file older than the grace",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.Put("\\r.txt", "renamed elsewhere"));
         h.SyncAll(1);
         for (Installation* home : h.all()) home->SetOrphanGrace(1);
         TestClock::Advance(2);
         ASSERT_TRUE(h.a.engine().DeleteFile("\\r.txt"));
         ASSERT_EQ(h.b.engine().Move("\\r.txt", "\\r2.txt"), 0);
         ASSERT_TRUE(h.a.RunUntilIdle());
         TestClock::Advance(2);
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.RunUntilIdle());
       },
       {{"\\r2.txt", "renamed elsewhere"}}},
      {"put queued into a folder renamed elsewhere",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.engine().AddFolder("\\d"));
         ASSERT_TRUE(h.a.engine().AddFolder("\\d\\x"));
         h.SyncAll(1);
         for (int i = 0; i < 20; ++i)
           ASSERT_TRUE(h.b.Put("\\d\\x\\q" + std::to_string(i), "queued " + std::to_string(i)));
         ASSERT_EQ(h.a.engine().Move("\\d", "\\e"), 0);
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.RunUntilIdle());
         EXPECT_EQ(h.b.StagedCount(), 0u);
       },
       [] {
         std::map<std::string, std::string> expected{{"\\e", "/"}, {"\\e\\x", "/"}};
         for (int i = 0; i < 20; ++i)
           expected["\\e\\x\\q" + std::to_string(i)] = "queued " + std::to_string(i);
         return expected;
       }()},
      {"put queued into a folder moved elsewhere",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.engine().AddFolder("\\d"));
         ASSERT_TRUE(h.a.engine().AddFolder("\\d\\x"));
         ASSERT_TRUE(h.a.engine().AddFolder("\\m"));
         h.SyncAll(1);
         ASSERT_TRUE(h.b.Put("\\d\\x\\q.txt", "queued"));
         ASSERT_EQ(h.a.engine().Move("\\d\\x", "\\m\\x"), 0);
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.RunUntilIdle());
       },
       {{"\\d", "/"}, {"\\m", "/"}, {"\\m\\x", "/"}, {"\\m\\x\\q.txt", "queued"}}},
      {"a conflict of a conflict",
       [&](Homes& h) {
         h.SyncAll(1);
         ASSERT_TRUE(h.a.Put("\\same (冲突 2099-12-16 0420).txt", "bytes of a"));
         ASSERT_TRUE(h.a.RunUntilIdle());
         TestClock::Advance(2);
         ASSERT_TRUE(h.b.Put("\\same (冲突 2099-12-16 0420).txt", "bytes of b!"));
         ASSERT_TRUE(h.b.RunUntilIdle());
       },
       {{"\\same (冲突 2099-12-16 0420).txt", "bytes of a"},
        {"\\same (冲突 *).txt", "bytes of b!"}}},
      {"an id published for two files",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.Put("\\one.txt", "published first"));
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.Put("\\two.txt", "put before its home synced"));
         CollideIds(h.b, "\\two.txt", h.a, "\\one.txt");
         ASSERT_TRUE(h.b.RunUntilIdle());
         ASSERT_TRUE(h.a.RunUntilIdle());
       },
       {{"\\one.txt", "published first"}, {"\\two.txt", "put before its home synced"}}},
      {"an id published for two files at once",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.Put("\\one.txt", "published by a"));
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.Put("\\two.txt", "published by b, unaware of a"));
         CollideIds(h.b, "\\two.txt", h.a, "\\one.txt");
         ASSERT_TRUE(h.b.engine().RemoteScan());
         PretendTablesTakenIn(h.b);  // b publishes as if a's table came after its own
         ASSERT_TRUE(h.b.RunUntilIdle());
         ASSERT_EQ(h.a.StagedCount() + h.b.StagedCount(), 0u) << "no source is left to read";
         ASSERT_TRUE(h.a.RunUntilIdle());
         ASSERT_TRUE(h.b.RunUntilIdle());
       },
       {{"\\one.txt", "published by a"}, {"\\two.txt", "published by b, unaware of a"}}},
      {"killed between append and catalog update",
       [&](Homes& h) {
         ASSERT_TRUE(h.a.Put("\\k.bin", big));
         EngineDriver::UploadStep(h.a.engine());
         ForgetAppends(h.a, "\\k.bin");
         EngineDriver::UploadStep(h.a.engine());  // appended again: every part twice in the mailbox
         ASSERT_TRUE(h.a.RunUntilIdle());
       },
       {{"\\k.bin", big}}},
  };
  // Users 48 to 55, then 99 and up: the others belong to tests that may run meanwhile.
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int user = index < 8 ? 48 + index : 99 + index - 8;
    ++index;
    Homes homes(server_, DovecotServer::User(user));
    row.act(homes);
    if (HasFatalFailure()) return;
    CheckConverged(homes, row);
  }
}

// Random operations, two homes at a time changing the disk and syncing concurrently. Every file
// put and never deleted must end up in every home with its bytes; deletes may lose to a
// concurrent rename, never the other way round.
TEST_F(MultiHomeTest, RandomConcurrentOperations) {
  Homes homes(server_, DovecotServer::User(56));
  // VELQUOR_TEST_SEED replays another sequence of operations.
  const char* seed_text = getenv("VELQUOR_TEST_SEED");
  const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(atol(seed_text)) : 20261215u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // digest (as the disk knows it) -> bytes of files put and not deleted
  std::map<std::string, std::string> kept;
  // What must hold in the end: files deleted that nobody renamed or moved must be gone; a file
  // renamed by one home only and touched by nothing else keeps that name.
  std::set<std::string> deleted, moved_files;
  std::map<std::string, std::set<std::string>> renamed;  // digest -> names given to it
  int serial = 0;
  auto pick = [&](const std::vector<std::string>& items) {
    return items[std::uniform_int_distribution<size_t>(0, items.size() - 1)(random)];
  };
  std::string trace;  // what each home did, shown when a file went missing
  auto operate = [&](Installation& home) {
    const char who = &home == &homes.a ? 'a' : &home == &homes.b ? 'b' : 'c';
    auto note = [&](const std::string& what) { trace += std::string(1, who) + " " + what + "\n"; };
    auto listing = home.Listing();
    std::vector<std::string> folders{"\\"}, files;
    for (const auto& [path, kind] : listing) (kind == "folder" ? folders : files).push_back(path);
    const std::string folder = pick(folders);
    const std::string prefix = folder == "\\" ? "" : folder;
    const int n = ++serial;
    switch (std::uniform_int_distribution<int>(0, 9)(random)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        std::string bytes =
            "file " + std::to_string(n) + " " + TestBytes(n % 3 == 0 ? kMb + n : n, n);
        Md5Digest digest;
        digest.Update(bytes);
        note("put " + prefix + "\\p" + std::to_string(n) + ".bin");
        if (home.Put(prefix + "\\p" + std::to_string(n) + ".bin", bytes))
          kept[home.engine().StoredDigest(digest.Text())] = bytes;
        break;
      }
      case 4:
        note("mkdir " + prefix + "\\d" + std::to_string(n));
        if (!home.engine().AddFolder(prefix + "\\d" + std::to_string(n))) note("  refused");
        break;
      case 5:
      case 6:
        if (!files.empty()) {
          const std::string file = pick(files);
          note("mv " + file + " r" + std::to_string(n));
          const std::string md5 = Digests(home, {file}).front();
          if (home.engine().Move(
                  file, file.substr(0, file.rfind('\\') + 1) + "r" + std::to_string(n)) == 0)
            renamed[md5].insert("r" + std::to_string(n));
        }
        break;
      case 7:
        if (folders.size() > 1) {
          const std::string moved = pick(folders);
          note("mvdir " + moved + " -r" + std::to_string(n));
          std::vector<std::string> inside;
          for (const std::string& file : files)
            if (file.rfind(moved + "\\", 0) == 0) inside.push_back(file);
          for (const std::string& md5 : Digests(home, inside)) moved_files.insert(md5);
          if (moved != "\\" && home.engine().Move(moved, moved + "-r" + std::to_string(n)) != 0)
            note("  refused");
        }
        break;
      case 8:
        if (folders.size() > 1) {
          const std::string gone = pick(folders);
          if (gone == "\\") break;
          std::vector<std::string> inside;
          for (const std::string& file : files)
            if (file.rfind(gone + "\\", 0) == 0) inside.push_back(file);
          std::vector<std::string> digests = Digests(home, inside);
          note("rmdir " + gone);
          if (home.engine().DeleteFolder(gone))
            for (const std::string& md5 : digests) {
              kept.erase(md5);
              deleted.insert(md5);
            }
        }
        break;
      default:
        if (!files.empty()) {
          const std::string file = pick(files);
          std::vector<std::string> digests = Digests(home, {file});
          note("rm " + file);
          if (home.engine().DeleteFile(file)) {
            kept.erase(digests.front());
            deleted.insert(digests.front());
          }
        }
    }
  };
  for (int round = 0; round < 50; ++round) {
    std::vector<Installation*> all = homes.all();
    std::shuffle(all.begin(), all.end(), random);
    Installation& first = *all[0];
    Installation& second = *all[1];
    for (int i = 0; i < 3; ++i) {
      operate(first);
      operate(second);
    }
    trace += "-- sync\n";
    auto one = std::async(std::launch::async, [&] { return first.RunUntilIdle(); });
    auto two = std::async(std::launch::async, [&] { return second.RunUntilIdle(); });
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(two.get());
  }
  homes.SyncAll(3);
  std::map<std::string, std::string> listing, files;
  FreshCopy(homes, listing, files);
  if (HasFatalFailure()) return;
  std::set<std::string> present;
  for (const auto& [path, bytes] : files) present.insert(bytes);
  int missing = 0;
  for (const auto& [md5, bytes] : kept) {
    if (present.count(bytes) != 0) continue;
    ++missing;
    ADD_FAILURE() << "missing: " << bytes.substr(0, bytes.find(' ', 5)) << " (" << md5 << ")";
  }
  // Deletes that no rename or move elsewhere overrides hold; renames by one home hold.
  int back = 0, lost_names = 0;
  std::map<std::string, std::string> name_of;  // digest -> name in the end
  for (const auto& [path, bytes] : files) {
    Md5Digest digest;
    digest.Update(bytes);
    name_of[homes.a.engine().StoredDigest(digest.Text())] = path.substr(path.rfind('\\') + 1);
  }
  for (const std::string& md5 : deleted) {
    if (renamed.count(md5) != 0 || moved_files.count(md5) != 0 || name_of.count(md5) == 0) continue;
    ++back;
    ADD_FAILURE() << "deleted file came back: " << name_of[md5];
  }
  for (const auto& [md5, names] : renamed) {
    if (names.size() != 1 || deleted.count(md5) != 0 || moved_files.count(md5) != 0 ||
        name_of.count(md5) == 0)
      continue;
    if (name_of[md5] == *names.begin()) continue;
    ++lost_names;
    ADD_FAILURE() << "rename to " << *names.begin() << " lost: " << name_of[md5];
  }
  if (missing != 0 || back != 0 || lost_names != 0) ADD_FAILURE() << trace;
  EXPECT_EQ(missing, 0) << "of " << kept.size() << " files put and not deleted";
  EXPECT_EQ(back, 0) << "of " << deleted.size() << " files deleted";
  EXPECT_EQ(lost_names, 0) << "of " << renamed.size() << " files renamed";
  EXPECT_GT(serial, 250);
}

// The trash across two homes: a file deleted on one is listed and restored on the other, to its
// old path or, when that is taken, under a conflict name; a rename elsewhere takes a trashed
// file out again; past the retention the trash lets files go and their parts leave the mailbox.
TEST_F(MultiHomeTest, TrashAcrossHomes) {
  const std::string user = DovecotServer::User(111);
  Installation a(server_, user), b(server_, user);
  auto sync = [&] {
    for (Installation* home : {&a, &b, &a}) ASSERT_TRUE(home->RunUntilIdle());
  };
  auto trash_of = [](Installation& home) {
    std::vector<Trash::Entry> entries;
    EXPECT_TRUE(home.engine().ListTrash(entries));
    std::map<std::string, int64_t> paths;
    for (const Trash::Entry& entry : entries) paths[entry.path] = entry.size;
    return paths;
  };
  ASSERT_TRUE(a.engine().AddFolder("\\d"));
  ASSERT_TRUE(a.Put("\\d\\t.txt", "trashed"));
  ASSERT_TRUE(a.Put("\\keep.txt", "renamed elsewhere"));
  ASSERT_TRUE(a.Put("\\x.txt", "expires"));
  sync();
  ASSERT_TRUE(b.engine().DeleteFolder("\\d"));
  ASSERT_TRUE(b.RunUntilIdle());
  ASSERT_TRUE(a.RunUntilIdle());
  EXPECT_EQ(a.Listing().count("\\d\\t.txt"), 0u);
  EXPECT_EQ(trash_of(a), (std::map<std::string, int64_t>{{"\\d\\t.txt", 7}}));

  std::string restored, error;
  ASSERT_TRUE(a.engine().RestoreFromTrash("\\d\\t.txt", restored, error)) << error;
  EXPECT_EQ(restored, "\\d\\t.txt") << "its folder is made again";
  EXPECT_FALSE(a.engine().RestoreFromTrash("\\d\\t.txt", restored, error)) << "once";
  sync();
  EXPECT_EQ(b.Listing().count("\\d\\t.txt"), 1u);
  EXPECT_TRUE(trash_of(b).empty());
  ASSERT_EQ(b.engine().DownloadFile("\\d\\t.txt", b.Path("dl")), 0);
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(ReadWholeFile(b.Path("dl/t.txt")), "trashed");

  // Restored where the name is taken: a conflict name.
  ASSERT_TRUE(b.engine().DeleteFile("\\d\\t.txt"));
  ASSERT_TRUE(b.Put("\\d\\t.txt", "the new one"));
  sync();
  ASSERT_TRUE(a.engine().RestoreFromTrash("\\d\\t.txt", restored, error)) << error;
  EXPECT_NE(restored, "\\d\\t.txt");
  EXPECT_EQ(restored.rfind("\\d\\t (冲突 ", 0), 0u) << restored;
  sync();
  EXPECT_EQ(b.Listing().count(restored), 1u);
  EXPECT_EQ(b.Listing().at("\\d\\t.txt"), "file 11");

  // A rename elsewhere of a trashed file brings it back under the new name.
  ASSERT_TRUE(a.engine().DeleteFile("\\keep.txt"));
  ASSERT_EQ(b.engine().Move("\\keep.txt", "\\kept2.txt"), 0);
  ASSERT_TRUE(a.RunUntilIdle());
  sync();
  EXPECT_EQ(a.Listing().count("\\kept2.txt"), 1u);
  EXPECT_EQ(trash_of(a).count("\\keep.txt"), 0u);

  // Past the retention the trash lets the file go; its parts leave the mailbox.
  for (Installation* home : {&a, &b})
    EXPECT_TRUE(CatalogStore(0, nullptr, home->home()).SetIntSetting(Trash::kRetentionSetting, 1));
  ASSERT_TRUE(a.engine().DeleteFile("\\x.txt"));
  sync();
  EXPECT_EQ(trash_of(b).count("\\x.txt"), 1u);
  TestClock::Advance(3);
  EXPECT_TRUE(trash_of(b).empty());
  sync();
  int parts = 0;
  for (const auto& [uid, kind] : MailboxContents(server_, user))
    parts += kind.rfind("part", 0) == 0;
  EXPECT_EQ(parts, 3) << "t.txt, its restored namesake and kept2.txt";
}

// The parts of each file in the mailbox: file id -> part numbers.
std::map<int, std::set<int>> StoredParts(const DovecotServer& server, const std::string& user) {
  std::map<int, std::set<int>> parts;
  for (const auto& [uid, kind] : MailboxContents(server, user)) {
    int file = 0, part = 0;
    if (sscanf(kind.c_str(), "part %d/%d", &file, &part) == 2) parts[file].insert(part);
  }
  return parts;
}

int FileIdOf(Installation& home, const std::string& path) {
  FileInfo file;
  EXPECT_TRUE(CatalogStore(home.account().id, nullptr, home.home()).GetFileInfo(path, file));
  return file.file_id;
}

// An installation stores the parts of a file and pauses before any table names it (the laptop
// closed, the budget spent): the others' clean-up, however short its horizon, leaves them, for
// the upload is announced. When it resumes, a part that went meanwhile (taken by an installation
// of the earlier layout) is sent again, and the file is named whole.
TEST_F(MultiHomeTest, PausedUploadKeepsItsPartsPastTheHorizon) {
  const std::string user = DovecotServer::User(82);
  Installation a(server_, user), b(server_, user);
  b.SetOrphanGrace(0);
  const std::string bytes = TestBytes(5 * kMb - 3, 99);
  ASSERT_TRUE(a.Put("\\big.bin", bytes));
  EngineDriver::DownloadStep(a.engine());  // the table pass announces the upload
  EngineDriver::UploadStep(a.engine());    // every part stored; then the pause
  const int id = FileIdOf(a, "\\big.bin");
  ASSERT_EQ(StoredParts(server_, user)[id], (std::set<int>{1, 2, 3, 4, 5}));
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(StoredParts(server_, user)[id], (std::set<int>{1, 2, 3, 4, 5}))
      << "another installation's upload under way is not an orphan";

  ImapClient client;
  ASSERT_TRUE(OpenMailbox(client, server_, user));
  std::string part_one;
  for (const auto& [uid, kind] : MailboxContents(server_, user))
    if (kind == "part " + std::to_string(id) + "/1") part_one = uid;
  ASSERT_TRUE(client.DeleteMessages({part_one}));
  ASSERT_TRUE(a.RunUntilIdle());
  ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(StoredParts(server_, user)[id], (std::set<int>{1, 2, 3, 4, 5}));
  Installation fresh(server_, user);
  ASSERT_TRUE(fresh.RunUntilIdle());
  ASSERT_EQ(fresh.engine().DownloadFile("\\big.bin", fresh.Path("dl")), 0);
  ASSERT_TRUE(fresh.RunUntilIdle());
  EXPECT_TRUE(ReadWholeFile(fresh.Path("dl/big.bin")) == bytes);
}

// A folder table this installation cannot read (too deep here, a newer layout, a hostile field)
// may name parts it sees as orphans: nothing is removed while one is set aside, and the status
// says why. Once the table is gone, the clean-up goes on.
TEST_F(MultiHomeTest, TableSetAsideLeavesTheScrubIdle) {
  const std::string user = DovecotServer::User(83);
  Installation a(server_, user), b(server_, user);
  b.SetOrphanGrace(0);
  ASSERT_TRUE(a.Put("\\deep.bin", TestBytes(2 * kMb, 100)));
  EngineDriver::UploadStep(a.engine());  // stored, never announced nor named by a table b reads
  const int id = FileIdOf(a, "\\deep.bin");
  std::string text = "[folder]\r\n1|0|\\|\\|0\r\n", full = "\\";
  for (int level = 1; level <= RemoteInput::kMaxDepth + 2; ++level) {
    full += "d\\";
    text += std::to_string(level + 1) + "|" + std::to_string(level) + "|d|" + full + "|0\r\n";
  }
  text += "\r\n[ftable]\r\n" + std::to_string(id) + "|" +
          std::to_string(RemoteInput::kMaxDepth + 3) + "|deep.bin\r\n";
  AppendTable(server_, user, text, 7);
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(StoredParts(server_, user)[id], (std::set<int>{1, 2}));
  EXPECT_EQ(AccountService(nullptr, b.home()).ReadDiskState(b.account().id).tables_set_aside, 1);

  ImapClient client;
  ASSERT_TRUE(OpenMailbox(client, server_, user));
  for (const auto& [uid, kind] : MailboxContents(server_, user))
    if (kind.rfind("table", 0) == 0) {
      ASSERT_TRUE(client.DeleteMessages({uid}));
    }
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(b.RunUntilIdle());
  EXPECT_EQ(StoredParts(server_, user).count(id), 0u) << "an orphan past the horizon goes";
  EXPECT_EQ(AccountService(nullptr, b.home()).ReadDiskState(b.account().id).tables_set_aside, 0);
}

// Random changes on two installations that clean up at once (no horizon) while a third stores
// files and pauses before naming them, again and again: when it resumes, every file it put is
// on the disk whole, and so is every file the others kept.
TEST_F(MultiHomeTest, RandomChangesAroundAPausedInstallation) {
  Homes homes(server_, DovecotServer::User(84));
  homes.a.SetOrphanGrace(0);
  homes.b.SetOrphanGrace(0);
  std::mt19937 random(20261218u);
  std::map<std::string, std::string> paused_files;  // path -> bytes
  int serial = 0;
  for (int round = 0; round < 12; ++round) {
    for (Installation* home : {&homes.a, &homes.b}) {
      const int n = ++serial;
      auto listing = home->Listing();
      std::vector<std::string> files;
      for (const auto& [path, kind] : listing)
        if (kind != "folder" && paused_files.count(path) == 0) files.push_back(path);
      switch (std::uniform_int_distribution<int>(0, 2)(random)) {
        case 0:
          ASSERT_TRUE(home->Put("\\o" + std::to_string(n), TestBytes(n % 2 ? kMb + n : n, n)));
          break;
        case 1:
          if (!files.empty()) {
            EXPECT_TRUE(home->engine().DeleteFile(files[n % files.size()]));
          }
          break;
        default:
          if (!files.empty()) {
            EXPECT_EQ(home->engine().Move(files[n % files.size()], "\\m" + std::to_string(n)), 0);
          }
      }
    }
    if (round % 3 == 0) {
      const std::string path = "\\c" + std::to_string(round);
      paused_files[path] = TestBytes(2 * kMb + round, 1000 + round);
      ASSERT_TRUE(homes.c.Put(path, paused_files[path]));
      EngineDriver::DownloadStep(homes.c.engine());
      EngineDriver::UploadStep(homes.c.engine());
    }
    // One after the other: with no horizon at all, parts one of them stores before its next
    // table would be the other's to take, which no real horizon allows.
    ASSERT_TRUE(homes.a.RunUntilIdle());
    ASSERT_TRUE(homes.b.RunUntilIdle());
  }
  const std::map<int, std::set<int>> stored = StoredParts(server_, homes.user);
  for (const auto& [path, bytes] : paused_files) {
    std::set<int> whole;
    for (int part = 1; part <= static_cast<int>((bytes.size() + kMb - 1) / kMb); ++part)
      whole.insert(part);
    auto parts = stored.find(FileIdOf(homes.c, path));
    EXPECT_TRUE(parts != stored.end() && parts->second == whole)
        << path << ": the paused upload's parts stay while it is away";
  }
  homes.SyncAll(3);
  std::map<std::string, std::string> listing, files;
  FreshCopy(homes, listing, files);
  if (HasFatalFailure()) return;
  for (const auto& [path, bytes] : paused_files)
    EXPECT_TRUE(files.count(path) != 0 && files[path] == bytes) << path;
}

// A table whose stamps sit at the edge of what readers take would make every later change take
// a stamp no reader accepts, and deletes would silently revert: it is set aside, and a delete
// made afterwards reaches every installation's trash.
TEST_F(MultiHomeTest, PoisonedStampIsSetAsideAndDeletesReachEveryTrash) {
  const std::string user = DovecotServer::User(90);
  Installation a(server_, user), b(server_, user);
  ASSERT_TRUE(a.Put("\\x.txt", "x"));
  ASSERT_TRUE(a.Put("\\y.txt", "y"));
  for (Installation* home : {&a, &b, &a}) ASSERT_TRUE(home->RunUntilIdle());
  TreeSnapshot poisoned;
  ASSERT_TRUE(CatalogStore(a.account().id, nullptr, a.home()).GetLocalTree(poisoned));
  poisoned.marked = true;
  for (const auto& [id, file] : poisoned.files)
    poisoned.file_marks[id].stamp = Stamp{FolderTable::kMaxMarkNumber, 77};
  AppendTable(server_, user, FolderTable::BuildText(poisoned), 1000);
  for (Installation* home : {&a, &b, &a}) ASSERT_TRUE(home->RunUntilIdle());

  ASSERT_TRUE(b.engine().DeleteFile("\\x.txt"));
  for (Installation* home : {&b, &a, &b}) ASSERT_TRUE(home->RunUntilIdle());
  for (Installation* home : {&a, &b}) {
    EXPECT_EQ(home->Listing().count("\\x.txt"), 0u);
    EXPECT_EQ(home->Listing().count("\\y.txt"), 1u);
    std::vector<Trash::Entry> trash;
    ASSERT_TRUE(home->engine().ListTrash(trash));
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0].path, "\\x.txt");
    EXPECT_EQ(
        AccountService(nullptr, home->home()).ReadDiskState(home->account().id).tables_set_aside,
        1);
  }
}

}  // namespace
