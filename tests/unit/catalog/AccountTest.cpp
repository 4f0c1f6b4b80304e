#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/Paths.h"
#include "catalog/PasswordVault.h"
#include "unit/catalog/CatalogFixture.h"

namespace {

using AccountTest = CatalogFixture;

TEST_F(AccountTest, AddAccountCreatesTablesRootCounterAndStagingFolder) {
  EXPECT_EQ(account_.id, 1);
  for (const char* table : Catalog::kAccountTables)
    EXPECT_EQ(Count(SqlFormat("select count(*) from sqlite_master where name='%q'", table)), 1)
        << table;
  EXPECT_EQ(Scalar("select full_name || '|' || name || '|' || parent_id from folder where "
                   "account_id=1 and id=1"),
            "\\|\\|0");
  EXPECT_EQ(Scalar("select changes || '|' || version || '|' || uid from table_state where "
                   "account_id=1"),
            "0|0|");
  EXPECT_TRUE(IsDirectory(StagingPath(account_.user)));
}

TEST_F(AccountTest, PasswordIsStoredProtectedAndReadBackInClear) {
  std::string stored = Scalar("select pwd from account where id=1");
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(stored.rfind("vlq1:", 0), 0u) << stored;
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  struct stat info {};
  // The key that opens the sealed passwords must be readable and writable by its owner alone.
  ASSERT_EQ(stat(PasswordVault::DefaultKeyPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::vector<AccountInfo> accounts;
  EXPECT_TRUE(Store(0)->GetAccount(accounts));
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].pwd, "secret");
  EXPECT_EQ(accounts[0].host, "imap.example.com");
  EXPECT_EQ(accounts[0].port, 993);
  EXPECT_EQ(accounts[0].ssl_flag, 1);
  EXPECT_EQ(accounts[0].part_size, 1);

  // Neither the password nor its protected form reaches the log.
  std::string log = TestLogText();
  // Finding the insert first proves that the statement was logged; without it the two absences
  // below would also hold for an empty log.
  EXPECT_NE(log.find("insert into account(user, pwd"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find(stored), std::string::npos);
}

TEST_F(AccountTest, UpdateKeepsPasswordProtectedAndLegacyClearValueReads) {
  // Written past the store, so the row holds a value without the vlq1: prefix. Such a value is
  // read back as it stands, and the next update seals it.
  raw_.Execute("update account set pwd='old clear pass' where id=1");
  AccountInfo legacy;
  ASSERT_TRUE(Store(0)->GetAccountByUser(account_.user, legacy));
  EXPECT_EQ(legacy.pwd, "old clear pass");

  legacy.pwd = "new pass";
  legacy.port = 143;
  EXPECT_TRUE(Store(0)->UpdateAccount(legacy));
  EXPECT_EQ(Scalar("select pwd from account where id=1").rfind("vlq1:", 0), 0u);
  AccountInfo updated;
  ASSERT_TRUE(Store(0)->GetAccountByUser(account_.user, updated));
  EXPECT_EQ(updated.pwd, "new pass");
  EXPECT_EQ(updated.port, 143);
}

TEST_F(AccountTest, TamperedProtectedValueGivesNoPassword) {
  PasswordVault vault;
  std::string stored, clear = "unchanged";
  ASSERT_TRUE(vault.Protect("pw", stored));
  // Swaps one character for another that base64 also allows, so the text still decodes and the
  // change itself has to be noticed. The third place from the end is clear of padding, which takes
  // two characters at most.
  stored[stored.size() - 3] = stored[stored.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(vault.Unprotect(stored, clear));
  EXPECT_FALSE(vault.Unprotect("vlq1:not base64!", clear));
  // A failed Unprotect leaves the output as it was, so callers must go by the return value.
  EXPECT_EQ(clear, "unchanged");
}

TEST_F(AccountTest, UserLookupIsExactAndQuotesSurvive) {
  AccountInfo quoted = account_;
  quoted.user = "o'brien@example.com";
  ASSERT_TRUE(Store(0)->AddAccount(quoted));
  // The copy came in with id 1; AddAccount writes the new row's id back into it.
  EXPECT_EQ(quoted.id, 2);
  AccountInfo found;
  EXPECT_TRUE(Store(0)->GetAccountByUser("o'brien@example.com", found));
  EXPECT_EQ(found.id, 2);
  EXPECT_FALSE(Store(0)->GetAccountByUser("Alice@example.com", found));
  EXPECT_FALSE(Store(0)->GetAccountByUser("alice@example.com ", found));
}

TEST_F(AccountTest, DelAccountDropsEverythingOnlyForAnExistingId) {
  // Deleting an unknown id counts as success and changes nothing.
  EXPECT_TRUE(Store(0)->DelAccount(42));
  EXPECT_EQ(Count("select count(*) from account"), 1);
  EXPECT_TRUE(Store(0)->DelAccount(account_.id));
  EXPECT_EQ(Count("select count(*) from account"), 0);
  for (const char* table : Catalog::kAccountTables)
    EXPECT_EQ(Count(SqlFormat("select count(*) from %s where account_id=1", table)), 0) << table;
  EXPECT_TRUE(IsDirectory(StagingPath(account_.user))) << "staged files stay on disk";
}

// A failure half-way leaves no half-made account behind, and says so.
TEST_F(AccountTest, AddAccountStopsAtAnExistingRow) {
  raw_.Execute("insert into folder(account_id, id, name) values(2, 1, 'left over')");
  AccountInfo second = account_;
  second.user = "bob@example.com";
  auto store = Store(0);
  store->policy().delay_ms = 0;
  EXPECT_FALSE(store->AddAccount(second));
  EXPECT_EQ(Count("select count(*) from account"), 1);
  EXPECT_EQ(Count("select count(*) from table_state where account_id=2"), 0);
  EXPECT_NE(TestLogText().find("AddAccount error.msg=SQLITE_CONSTRAINT[19]: UNIQUE constraint "
                               "failed: folder.account_id, folder.id"),
            std::string::npos);
  EXPECT_FALSE(IsDirectory(StagingPath("bob@example.com")));
}

// Two accounts of one catalog hold the same folder and file ids, names and UIDs: whatever one
// does to its disk, queue, index or log leaves the other's rows as they were.
TEST_F(AccountTest, AccountsOfOneCatalogKeepApart) {
  AccountInfo bob = account_;
  bob.user = "bob@example.com";
  ASSERT_TRUE(Store(0)->AddAccount(bob));
  auto alice = Store(account_.id), other = Store(bob.id);
  const int docs = AddFolderAt(kRootFolderId, "docs");
  const FileInfo mine = AddNewFile(docs, "a.txt", 10);
  // Bob's disk is alice's, row for row.
  for (const char* table : {"folder", "file", "file_part", "upload_queue"}) {
    const bool folders = std::string(table) == "folder";
    raw_.Execute(SqlFormat("create temp table copy as select * from %s where account_id=%d%s",
                           table, account_.id, folders ? " and id!=1" : ""));
    raw_.Execute(SqlFormat("update copy set account_id=%d", bob.id));
    raw_.Execute(SqlFormat("insert into %s select * from copy", table));
    raw_.Execute("drop table copy");
  }
  // Each account's index and log hold the same UID and more tables than are kept.
  for (auto* store : {alice.get(), other.get()}) {
    IndexedMessage message;
    message.uid = "7";
    message.kind = kMessagePart;
    message.meta = mine;
    ASSERT_TRUE(store->IndexMessage(message));
    TableLogEntry entry;
    entry.md5 = "log of " + std::to_string(store->account_id());
    ASSERT_TRUE(store->AddTableLog(entry, "body"));
  }
  for (int i = 0; i < MailboxIndex::kTableLogKept + 4; ++i) {
    TableLogEntry entry;
    entry.md5 = std::to_string(i);
    ASSERT_TRUE(alice->AddTableLog(entry, i % 2 == 0 ? "[folder] " + entry.md5
                                                     : "[follows]|" + entry.md5));
  }

  ASSERT_TRUE(alice->SetFileState("\\docs\\a.txt", kPartDeleted));
  ASSERT_TRUE(alice->MoveFolder("\\docs", "\\papers"));
  ASSERT_TRUE(alice->UnindexMessages({"7"}));
  ASSERT_TRUE(alice->ForgetUids());
  ASSERT_TRUE(alice->AddUpFolderCount());

  FileInfo file;
  ASSERT_TRUE(other->GetFileInfo("\\docs\\a.txt", file)) << "bob's file stays where it was";
  EXPECT_EQ(file.file_id, mine.file_id);
  EXPECT_EQ(file.state, kPartQueued);
  std::vector<FileInfo> uploads;
  ASSERT_TRUE(other->GetUpTasks(uploads));
  EXPECT_EQ(uploads.size(), 1u);
  int file_id = 0, count = -1;
  EXPECT_TRUE(other->GetIndexedFileId("7", file_id)) << "bob's index keeps UID 7";
  std::vector<TableLogEntry> log;
  ASSERT_TRUE(other->GetTableLog(log));
  ASSERT_EQ(log.size(), 1u) << "another account's tables do not push bob's out";
  ASSERT_TRUE(alice->GetTableLog(log = {}));
  ASSERT_EQ(log.size(), static_cast<size_t>(MailboxIndex::kTableLogKept));
  // Only the newest tables keep their whole text; every change keeps its own.
  std::string body;
  const int last = MailboxIndex::kTableLogKept + 3;
  for (const auto& [at, kept] : std::vector<std::pair<int, std::string>>{
           {0, "[follows]|" + std::to_string(last)},
           {1, "[folder] " + std::to_string(last - 1)},
           {2, "[follows]|" + std::to_string(last - 2)},
           {3, "[folder] " + std::to_string(last - 3)},
           {5, ""},
           {6, "[follows]|" + std::to_string(last - 6)}}) {
    ASSERT_TRUE(alice->GetTableLogBody(log[log.size() - 1 - at].seq, body));
    EXPECT_EQ(body, kept) << at << " from the newest";
  }
  ASSERT_TRUE(other->GetUpFolderCount(count));
  EXPECT_EQ(count, 0);

  ASSERT_TRUE(Store(0)->DelAccount(account_.id));
  EXPECT_TRUE(other->GetFileInfo("\\docs\\a.txt", file)) << "removing alice leaves bob whole";
  for (const char* table : Catalog::kAccountTables)
    EXPECT_EQ(Count(SqlFormat("select count(*) from %s where account_id=%d", table, account_.id)),
              0)
        << table;
}

TEST_F(AccountTest, SettingsDefaultAndKeepOneRowPerKey) {
  auto store = Store(0);
  EXPECT_EQ(store->GetAutoRun(), 0);
  EXPECT_EQ(store->GetDownPath(), "");
  EXPECT_TRUE(store->SetAutoRun(1));
  EXPECT_TRUE(store->SetAutoRun(1));
  EXPECT_TRUE(store->SetDownloadFolder("/home/o'neil/下载"));
  EXPECT_TRUE(store->SetDownloadFolder("/home/o'neil/下载 2"));
  EXPECT_EQ(store->GetAutoRun(), 1);
  EXPECT_EQ(store->GetDownPath(), "/home/o'neil/下载 2");
  EXPECT_EQ(Count("select count(*) from setting"), 2);
}

// The TLS flag is read closed: a read that fails means TLS is required, never a plain login.
TEST_F(AccountTest, TlsFlagReadsClosed) {
  auto store = Store(0);
  EXPECT_FALSE(store->RequiresTls(1)) << "never reached over TLS";
  EXPECT_TRUE(store->SetAccountState(AccountStore::kRequireTls, 1, 0));
  EXPECT_FALSE(store->RequiresTls(1));
  EXPECT_TRUE(store->SetAccountState(AccountStore::kRequireTls, 1, 1));
  EXPECT_TRUE(store->RequiresTls(1));
  EXPECT_FALSE(store->RequiresTls(2));
  // With its table renamed the setting cannot be read. Account 2 gave false just above, so true
  // below can come from the failed read alone.
  raw_.Execute("ALTER TABLE setting RENAME TO setting_gone");
  store->policy().delay_ms = 0;
  EXPECT_TRUE(store->RequiresTls(2)) << "the read failed";
  // No folder can be made under /proc/self, so this store has no catalog to read from.
  CatalogStore blocked(0, nullptr, ProgramHome::At("/proc/self/none"));
  EXPECT_TRUE(blocked.RequiresTls(1));
}

TEST(CatalogFileTest, MissingCatalogIsCreatedWithAccountAndSettingTables) {
  TempHome home;
  CatalogStore store(0);
  ASSERT_TRUE(store.IsOpen());
  EXPECT_TRUE(PathExists(CatalogPath()));
  // Account names, sealed passwords and file names: the user's alone.
  struct stat info {};
  ASSERT_EQ(stat(CatalogPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Cutting the path at its last slash gives the folder that holds the catalog, which is closed to
  // other users too.
  ASSERT_EQ(stat(CatalogPath().substr(0, CatalogPath().rfind('/')).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::vector<AccountInfo> accounts;
  EXPECT_TRUE(store.GetAccount(accounts));
  EXPECT_TRUE(accounts.empty());
  EXPECT_EQ(store.GetDownPath(), "");
}

TEST(CatalogFileTest, UnopenableCatalogFailsEveryStatement) {
  TempHome home;
  WriteWholeFile(home.Path("blocker"), "x");
  CatalogStore blocked(0, nullptr, ProgramHome::At(home.Path("blocker")));
  EXPECT_FALSE(blocked.IsOpen());
  EXPECT_NE(TestLogText().find("catalog not opened: SQLITE_CANTOPEN[14]"), std::string::npos);
  std::vector<AccountInfo> accounts;
  EXPECT_FALSE(blocked.GetAccount(accounts));
  EXPECT_TRUE(accounts.empty());
  EXPECT_NE(TestLogText().find("GetAccount error.msg=CPPSQLITE_ERROR[1000]: Database not open"),
            std::string::npos);
}

}  // namespace
