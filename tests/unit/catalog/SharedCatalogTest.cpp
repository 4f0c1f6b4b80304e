#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "app/Paths.h"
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
  EXPECT_EQ(Count("select count(*) from folder_" + std::to_string(account_.id)),
            1 + kThreads * kEach)
      << "another connection sees every change committed";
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
