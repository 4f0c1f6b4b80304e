#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "catalog/DbError.h"
#include "catalog/PasswordVault.h"
#include "support/TempHome.h"

namespace {

namespace fs = std::filesystem;

// A home whose catalog and password key are those a user of 0.1.0 had: two accounts, folders,
// stored files, a queued upload and a queued download, folder tables and a base.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override { UseFixture("catalog-0.1.0"); }

  // The catalog of the fixture `name`, with the password key of 0.1.0's.
  void UseFixture(const std::string& name) {
    const std::string fixtures = std::string(VELQUOR_FIXTURES) + "/";
    for (const auto& [from, to] :
         {std::pair{fixtures + name + "/velquor.db", CatalogPath()},
          std::pair{fixtures + "catalog-0.1.0/key", PasswordVault::DefaultKeyPath()}}) {
      fs::create_directories(fs::path(to).parent_path());
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  void ExpectWhole();

  int Layout() {
    SqlDatabase raw;
    raw.Open(CatalogPath(), 1000);
    return raw.Query("PRAGMA user_version").Int(0);
  }

  TempHome home_;
};

// Layout 2 differs from 0.1.0's only in its unique names, which the fixture keeps already;
// layout 3's fixture is 0.1.0's as layout 3 left it, with a few rows only layout 3 wrote.
TEST_F(MigrationTest, CatalogOfEveryEarlierLayoutOpensWhole) {
  for (int layout : {0, 2, 3}) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    UseFixture(layout == 3 ? "catalog-layout3" : "catalog-0.1.0");
    SqlDatabase raw;
    raw.Open(CatalogPath(), 1000);
    raw.Execute("PRAGMA user_version=" + std::to_string(layout));
    // Tables of an account removed long ago go, and their rows with them.
    if (layout < 3) {
      raw.Execute("create table mail_7(file_id int, mail_id text)");
      raw.Execute("insert into mail_7 values(5, '5')");
    }
    raw.Close();
    ExpectWhole();
    raw.Open(CatalogPath(), 1000);
    EXPECT_EQ(raw.Query("select count(*) from sqlite_master where type='table' and name glob "
                        "'*_[0-9]*'")
                  .Int(0),
              0)
        << "no table of one account is left";
    EXPECT_EQ(raw.Query("select count(*) from file_part where account_id not in (1, 2)").Int(0), 0);
    for (const char* gone : {"mail", "ftable", "task_folder", "task_file_up", "task_file_down"})
      EXPECT_TRUE(raw.Query("select 1 from sqlite_master where name=?", {gone}).Eof()) << gone;
  }
}

void MigrationTest::ExpectWhole() {
  std::vector<AccountInfo> accounts;
  ASSERT_TRUE(CatalogStore(0).GetAccount(accounts));
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].user, "user112@example.com");
  EXPECT_EQ(accounts[0].pwd, "secret") << "the sealed password opens with the user's key";
  EXPECT_EQ(accounts[0].is_default, 1);
  EXPECT_EQ(accounts[1].part_size, 10);
  EXPECT_EQ(Layout(), Catalog::kSchemaVersion) << "the layout is recorded once opened";

  CatalogStore store(accounts[0].id);
  std::vector<FileInfo> docs;
  ASSERT_TRUE(store.GetFiles("\\docs\\", docs));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "a.txt");
  EXPECT_EQ(docs[0].total_size, 11);
  FileInfo big;
  ASSERT_TRUE(store.GetFileInfo("\\docs\\tree\\big.bin", big));
  EXPECT_EQ(big.total_size, 2500000);
  EXPECT_EQ(big.total_part, 3);
  int folder = 0;
  EXPECT_TRUE(store.GetFolderId("\\docs\\tree\\sub\\", folder));
  std::vector<FileInfo> uploads, downloads;
  ASSERT_TRUE(store.GetUpTasks(uploads));
  ASSERT_TRUE(store.GetDownTasks(downloads));
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads[0].name, "q.txt");
  EXPECT_EQ(uploads[0].local_path, "/tmp/fx/home/data/user112@example.com/queue/b8a110918d89935f");
  EXPECT_EQ(uploads[0].uid, "") << "read from its staged copy";
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].local_path, "/tmp/fx/dl/a.txt");
  EXPECT_EQ(downloads[0].uid, "2") << "the download fetches the part row's message";
  EXPECT_EQ(downloads[0].md5, "ef5940958c334bb7cfc4f3da6ad0f8c3");
  std::string base;
  ASSERT_TRUE(store.GetBase(base));
  EXPECT_FALSE(base.empty());
  std::vector<TableLogEntry> log;
  ASSERT_TRUE(store.GetTableLog(log));
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(store.GetAccountState(AccountStore::kUidValidity, accounts[0].id), 1797427595);
  int pending = 0;
  ASSERT_TRUE(CatalogStore(accounts[1].id).GetUpFolderCount(pending));
  EXPECT_EQ(pending, 1) << "the second account's folder made without a sync still waits";
}

// What only layout 3 could hold comes along: an upload that copies its bytes from a stored
// message keeps that message, a download that may replace its target keeps leave to, and the
// count of changes and the table's version stay.
TEST_F(MigrationTest, LayoutThreeQueuesNameTheirPartRows) {
  UseFixture("catalog-layout3");
  CatalogStore store(1);
  std::vector<FileInfo> uploads;
  ASSERT_TRUE(store.GetUpTasks(uploads)) << store.last_error();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].name, "again.txt");
  EXPECT_EQ(uploads[1].uid, "4") << "copied from the message that holds its bytes";
  EXPECT_EQ(uploads[1].size, 5);
  EXPECT_EQ(uploads[1].path, "\\again.txt");
  bool replace = false;
  ASSERT_TRUE(store.MayReplace(677728741, "/tmp/fx/dl/a.txt", replace));
  EXPECT_TRUE(replace);
  int changes = 0;
  ASSERT_TRUE(store.GetUpFolderCount(changes));
  EXPECT_EQ(changes, 1);
  // A part that is stored leaves the queue; its row tells the state, no copy goes stale.
  ASSERT_TRUE(store.FinishUpdateFile(uploads[0]));
  int state = -1;
  ASSERT_TRUE(store.GetPartState(uploads[0].file_id, 1, state));
  EXPECT_EQ(state, kPartAppended);
  uploads.clear();
  ASSERT_TRUE(store.GetUpTasks(uploads));
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].name, "again.txt");
}

// Older layouts let one folder hold a name twice: a deleted file's row stayed beside a new file
// of its name, and a fault could leave two live items. The deleted one's row goes; of two live
// ones the later keeps its bytes under a numbered name; nothing is lost.
TEST_F(MigrationTest, TwoItemsOfOneNameAreBothKept) {
  {
    SqlDatabase raw;
    raw.Open(CatalogPath(), 1000);
    const char* const kRows[] = {
        "insert into ftable_1(file_id, file_name, folder_id) values(990000001, 'a.txt', "
        "717793295)",
        "insert into mail_1(file_id, mail_id, name, size, time, md5, total_size, part, "
        "total_part, local_fn, stat) values(990000001, '9', 'a.txt', 5, 1797427600, "
        "'0cc175b9c0f1b6a831c399e269772661', 5, 1, 1, '', 0)",
        "insert into ftable_1(file_id, file_name, folder_id) values(990000002, 'a.txt', "
        "717793295)",
        "insert into mail_1(file_id, mail_id, name, size, time, md5, total_size, part, "
        "total_part, local_fn, stat) values(990000002, '10', 'a.txt', 5, 1797427600, "
        "'0cc175b9c0f1b6a831c399e269772661', 5, 1, 1, '', 3)",
        "insert into folder_1(id, name, parent_id, full_name, time) values(990000003, 'tree', "
        "717793295, '\\docs\\tree\\', 1797427595)",
        "insert into folder_1(id, name, parent_id, full_name, time) values(990000004, 'kid', "
        "990000003, '\\docs\\tree\\kid\\', 1797427595)",
    };
    for (const char* row : kRows) raw.Execute(row);
  }
  CatalogStore store(1);
  std::vector<FileInfo> docs;
  ASSERT_TRUE(store.GetFiles("\\docs\\", docs)) << store.last_error();
  std::map<std::string, int64_t> sizes;
  for (const FileInfo& file : docs) sizes[file.name] = file.total_size;
  EXPECT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes["a.txt"], 11) << "the older file keeps the name";
  EXPECT_EQ(sizes["a (2).txt"], 5);
  int id = 0;
  EXPECT_TRUE(store.GetFolderId("\\docs\\tree\\sub\\", id));
  EXPECT_TRUE(store.GetFolderId("\\docs\\tree (2)\\kid\\", id));
  EXPECT_EQ(id, 990000004) << "the paths below a renamed folder follow it";
  SqlDatabase raw;
  raw.Open(CatalogPath(), 1000);
  EXPECT_TRUE(raw.Query("select 1 from file where account_id=1 and file_id=990000002").Eof())
      << "the deleted file's name row is gone";
  EXPECT_FALSE(raw.Query("select 1 from file_part where account_id=1 and file_id=990000002").Eof())
      << "its part rows stay until a folder table leaves it out";
  EXPECT_THROW(raw.Execute("insert into file(account_id, file_id, file_name, folder_id) "
                           "values(1, 990000005, 'a.txt', 717793295)"),
               DbError);
  EXPECT_EQ(raw.Execute("insert into file(account_id, file_id, file_name, folder_id) "
                        "values(2, 990000005, 'a.txt', 717793295)"),
            1)
      << "another account's folder of the same id is another folder";
}

// A table whose number could be no account's (a name of the user's own) is not taken for one.
TEST_F(MigrationTest, TableNamedLikeNoAccountIsLeftAsItIs) {
  {
    SqlDatabase raw;
    raw.Open(CatalogPath(), 1000);
    raw.Execute("create table mail_99999999999(x int)");
    raw.Execute("insert into mail_99999999999 values(5)");
  }
  std::vector<AccountInfo> accounts;
  ASSERT_TRUE(CatalogStore(0).GetAccount(accounts));
  EXPECT_EQ(accounts.size(), 2u);
  SqlDatabase raw;
  raw.Open(CatalogPath(), 1000);
  EXPECT_EQ(raw.Query("select x from mail_99999999999").Int(0), 5);
}

// A catalog of a later layout is not read with this one's idea of it, and not touched.
TEST_F(MigrationTest, NewerCatalogIsRefusedAndLeftAsItIs) {
  {
    SqlDatabase raw;
    raw.Open(CatalogPath(), 1000);
    raw.Execute("PRAGMA user_version=99");
  }
  const std::string before = ReadWholeFile(CatalogPath());
  CatalogStore store(0);
  std::vector<AccountInfo> accounts;
  EXPECT_FALSE(store.IsOpen());
  EXPECT_FALSE(store.GetAccount(accounts));
  EXPECT_NE(
      store.last_error().find("written by a newer version of Velquor (layout 99, this "
                              "version knows up to " +
                              std::to_string(Catalog::kSchemaVersion) + "): it is left as it is"),
      std::string::npos)
      << store.last_error();
  EXPECT_TRUE(ReadWholeFile(CatalogPath()) == before);
  EXPECT_FALSE(fs::exists(CatalogPath() + "-wal"));
}

}  // namespace
