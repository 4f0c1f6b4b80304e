#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "app/Paths.h"
#include "catalog/CatalogBatch.h"
#include "support/TempHome.h"
#include "unit/catalog/CatalogFixture.h"

namespace {

using SharedCatalogTest = CatalogFixture;

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Threads of one process share the home's one connection: each operation's statements and
// transaction stay whole while the others run.
TEST_F(SharedCatalogTest, ThreadsShareOneConnectionWithoutInterleaving) {
  const auto held = CatalogStore::Keep(ProgramHome::Current());
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        CatalogStore store(account_.id);
        if (!store.AddUpFolderCount()) ++failures;
        FolderInfo folder;
        folder.name = "f" + std::to_string(t) + "." + std::to_string(i);
        folder.parent_id = kRootFolderId;
        if (!store.AddFolder(folder)) ++failures;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  int count = 0;
  ASSERT_TRUE(Store()->GetUpFolderCount(count));
  EXPECT_EQ(count, kThreads * kEach);
  EXPECT_EQ(Count("select count(*) from folder where account_id=" + std::to_string(account_.id)),
            1 + kThreads * kEach)
      << "another connection sees every change committed";
}

// Operations in a batch reach the file together at its commit, or not at all; one that fails
// inside it fails the whole batch.
TEST_F(SharedCatalogTest, BatchTakesEffectWholeOrNotAtAll) {
  auto add = [&](const std::string& name) {
    FolderInfo folder;
    folder.name = name;
    folder.parent_id = kRootFolderId;
    return Store()->AddFolder(folder);
  };
  auto exists = [&](const std::string& name) {
    int id = 0;
    return Store()->GetFolderId("\\" + name + "\\", id);
  };
  const std::string folders =
      "select count(*) from folder where account_id=" + std::to_string(account_.id);
  auto store = Store();
  {
    CatalogBatch batch(*store);
    EXPECT_TRUE(add("a"));
    EXPECT_TRUE(add("b"));
    EXPECT_EQ(Count(folders), 1) << "another connection sees nothing before the commit";
    ASSERT_TRUE(batch.Commit());
  }
  EXPECT_EQ(Count(folders), 3);
  {
    CatalogBatch batch(*store);
    EXPECT_TRUE(add("x"));
    EXPECT_FALSE(add("a")) << "refused inside a batch too";
    EXPECT_FALSE(add("y")) << "nothing after a failure runs on its own";
    {
      CatalogBatch inner(*store);
      EXPECT_FALSE(inner.Commit());
    }
    EXPECT_FALSE(batch.Commit()) << "a batch with a failed operation is no success";
  }
  EXPECT_FALSE(exists("x")) << "what ran before the failure is undone with it";
  EXPECT_FALSE(exists("y"));
  EXPECT_EQ(Count(folders), 3);
  {
    CatalogBatch batch(*store);
    EXPECT_TRUE(add("c"));
  }
  EXPECT_FALSE(exists("c")) << "a batch never committed leaves nothing";
  SqlDatabase& db = store->catalog()->db;
  {
    CatalogBatch batch(*store);
    EXPECT_TRUE(add("d"));
    {
      SqlTransaction failed(db);
      db.Execute("insert into folder(account_id, id, name, parent_id) values(?, 77, 'e', 1)",
                 {account_.id});
    }
    EXPECT_TRUE(add("f"));
    ASSERT_TRUE(batch.Commit());
  }
  EXPECT_TRUE(exists("d"));
  EXPECT_FALSE(exists("e"));
  EXPECT_TRUE(exists("f"));
  EXPECT_FALSE(db.InTransaction());
  {
    // Another process holds the write lock: the batch cannot begin, and none of its operations
    // runs on its own, nested batches included.
    SqlDatabase other;
    other.Open(CatalogPath(), 0);
    other.Begin();
    db.SetBusyTimeout(0);
    store->policy().delay_ms = 0;
    CatalogBatch batch(*store);
    EXPECT_FALSE(add("g"));
    {
      CatalogBatch inner(*store);
      EXPECT_FALSE(add("h"));
      EXPECT_FALSE(inner.Commit());
    }
    EXPECT_FALSE(batch.Commit()) << "a batch that never began is no success";
    other.Rollback();
  }
  db.SetBusyTimeout(CatalogStore::kBusyTimeoutMs);
  EXPECT_FALSE(exists("g"));
  EXPECT_FALSE(exists("h"));
  EXPECT_TRUE(add("i")) << "the catalog serves again once the batch ended";
}

// The connection closes with its last holder and leaves the catalog whole in its one file:
// a copy or backup of the file alone misses nothing.
TEST(SharedCatalogLifeTest, LastHolderLeavesOneWholeFile) {
  TempHome home;
  const std::string path = CatalogPath();
  {
    const auto held = CatalogStore::Keep(ProgramHome::Current());
    AccountInfo account;
    account.user = "alice@example.com";
    account.part_size = 1;
    ASSERT_TRUE(CatalogStore(0).AddAccount(account));
    EXPECT_TRUE(Exists(path + "-wal")) << "commits go to the log while the connection is open";
  }
  EXPECT_FALSE(Exists(path + "-wal")) << "the last holder folds the log into the file";
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<AccountInfo> accounts;
  ASSERT_TRUE(CatalogStore(0).GetAccount(accounts));
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].user, "alice@example.com");
}

}  // namespace
