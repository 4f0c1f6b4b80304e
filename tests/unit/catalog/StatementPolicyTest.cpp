/*
 * Checks how the catalog's database layer runs statements and how it reports the ones that fail.
 * Some tests open an SqlDatabase on the catalog file themselves, where a failure surfaces as a
 * thrown DbError; the others go through Store(), whose methods return false and log the error.
 * There raw_ plays the other connection, holding a write open or taking tables away while a store
 * is in use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/Paths.h"
#include "catalog/DbError.h"
#include "unit/catalog/CatalogFixture.h"

namespace {

TEST(DbErrorTest, MessageNamesTheCode) {
  struct Case {
    int code;
    const char* message;
  };
  // The number stays in the message even when the code has no name here: 26 and -1 both read
  // UNKNOWN_ERROR, followed by the code itself.
  const Case cases[] = {
      {0, "SQLITE_OK[0]: x"},       {5, "SQLITE_BUSY[5]: x"},
      {25, "SQLITE_RANGE[25]: x"},  {100, "SQLITE_ROW[100]: x"},
      {101, "SQLITE_DONE[101]: x"}, {1000, "CPPSQLITE_ERROR[1000]: x"},
      {26, "UNKNOWN_ERROR[26]: x"}, {-1, "UNKNOWN_ERROR[-1]: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(DbError(c.code, "x").message(), c.message);
}

// The format supplies the outer quotes and %q doubles those inside the value, so the three quotes
// of the argument come out as six.
TEST(SqlFormatTest, QuotesAreDoubledInsideLiterals) {
  EXPECT_EQ(SqlFormat("select '%q', %d", "it's '' x", -3), "select 'it''s '''' x', -3");
}

using StatementPolicyTest = CatalogFixture;

// A kept statement runs again with new values, text with quotes and numbers past 32 bits bound
// as they are; run inside its own loop it gets a fresh one; a failure leaves it usable.
TEST_F(StatementPolicyTest, KeptStatementsRunAgainWithNewValues) {
  SqlDatabase db;
  db.Open(CatalogPath(), 1000);
  const std::string insert = "insert into folder(account_id, id, name, time) values(1, ?, ?, ?)";
  // 5368709120 is 5 * 2^30; cut to 32 bits it would read back as 1073741824.
  EXPECT_EQ(db.Execute(insert, {60, "it's", 5368709120LL}), 1);
  EXPECT_EQ(db.Execute(insert, {61, "'; drop table folder; --", -1}), 1);
  const std::string read =
      "select name, time from folder where account_id=1 and id >= ? order by id";
  std::vector<std::string> seen;
  // The outer loop visits ids 60 and 61 while the inner query starts at 61 each time. Sharing one
  // running statement would rebind the outer read and lose its place, so the two expected entries
  // differ in their outer fields and agree in the inner name.
  for (SqlQuery outer = db.Query(read, {60}); !outer.Eof(); outer.Next()) {
    SqlQuery inner = db.Query(read, {61});  // the kept one is still being read
    ASSERT_FALSE(inner.Eof());
    seen.push_back(outer.Text(0) + "|" + std::to_string(outer.Int64(1)) + "|" + inner.Text(0));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"it's|5368709120|'; drop table folder; --",
                                            "'; drop table folder; --|-1|'; drop table "
                                            "folder; --"}));
  EXPECT_THROW(db.Execute(insert, {60, "again", 0}), DbError) << "the id is taken";
  // The same SQL text as the refused insert, so this shows that the failure left no stale state
  // behind. Ids 60, 61 and 62 then make the count 3.
  EXPECT_EQ(db.Execute(insert, {62, "after", 0}), 1);
  SqlQuery count =
      db.Query("select count(*) from folder where account_id=1 and id between ? and ?", {60, 62});
  EXPECT_EQ(count.Int(0), 3);
}

// A statement that waiting cannot cure fails at once; only a busy or locked database is waited
// for (next test).
TEST_F(StatementPolicyTest, FailureThatWaitingCannotCureIsFinalAtOnce) {
  SqlDatabase db;
  db.Open(CatalogPath(), 1000);
  // One pause of 50 ms would already exceed the 40 ms limit checked below, which is how the test
  // tells an immediate failure from a retry.
  db.policy.delay_ms = 50;
  db.Execute("insert into folder(account_id, id, name) values(1, 50, 'x')");
  auto start = std::chrono::steady_clock::now();
  try {
    db.Execute("insert into folder(account_id, id, name) values(1, 50, 'x')");
    FAIL() << "a repeated primary key must fail";
  } catch (const DbError& error) {
    EXPECT_EQ(error.code(), 19);
    EXPECT_EQ(error.message(),
              "SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: folder.account_id, "
              "folder.id");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40))
      << "no pause before failing";
}

TEST_F(StatementPolicyTest, TransactionWaitsForAnotherWriter) {
  // The store has to add to the committed 5, so the final 6 shows that its update ran after this
  // transaction and did not overwrite it.
  raw_.Begin();
  raw_.Execute("update table_state set changes=5 where account_id=1");
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    raw_.Commit();
  });
  // EXPECT rather than ASSERT: returning before the join would destroy a joinable thread, which
  // terminates the program.
  EXPECT_TRUE(Store()->AddUpFolderCount()) << "waits through the busy time-out";
  committer.join();
  int count = 0;
  EXPECT_TRUE(Store()->GetUpFolderCount(count));
  EXPECT_EQ(count, 6);
}

TEST_F(StatementPolicyTest, BrokenStatementFailsUnderItsOwnName) {
  auto store = Store();  // opened whole: the tables go while it runs
  raw_.Execute("drop table table_state");
  store->policy().delay_ms = 0;
  int count = -1;
  EXPECT_FALSE(store->GetUpFolderCount(count)) << "a failed read is a failure, not an empty row";
  EXPECT_FALSE(store->AddUpFolderCount());
  int id = 0;
  // The root lookup still succeeds after table_state is dropped and fails once folder itself is
  // gone.
  EXPECT_TRUE(Store()->GetFolderId("\\", id));
  raw_.Execute("drop table folder");
  EXPECT_FALSE(Store()->GetFolderId("\\", id));
  std::string log = TestLogText();
  // The match stops after the code, so the test does not depend on SQLite's own wording.
  EXPECT_NE(log.find("GetUpFolderCount error.msg=SQLITE_ERROR[1]: "), std::string::npos);
  EXPECT_NE(log.find("AddUpFolderCount error.msg=SQLITE_ERROR[1]: "), std::string::npos)
      << "each function logs under its own name";
  EXPECT_NE(log.find("GetFolderId aid:1 error.msg=SQLITE_ERROR[1]: "), std::string::npos);
}

// A read that fails is not an unset state: the installation's number is not drawn again, a
// recorded refusal is not forgotten.
TEST_F(StatementPolicyTest, FailedReadsAreNotUnsetStates) {
  auto store = Store();
  store->policy().delay_ms = 0;
  const int64_t origin = store->GetOrigin();
  ASSERT_NE(origin, 0);
  ASSERT_TRUE(store->SetAccountState(AccountStore::kAuthFailed, account_.id, 1));
  // Renaming keeps the rows, so the reads fail now and must find the same values once the name is
  // restored.
  raw_.Execute("alter table setting rename to setting_away");
  // 7 differs from the stored 1, so a failed read that wrote to its output would show.
  long long refused = 7;
  EXPECT_FALSE(store->ReadAccountState(AccountStore::kAuthFailed, account_.id, refused));
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(store->GetOrigin(), 0) << "a failed read draws no new number";
  raw_.Execute("alter table setting_away rename to setting");
  EXPECT_EQ(store->GetOrigin(), origin);
  EXPECT_TRUE(store->ReadAccountState(AccountStore::kAuthFailed, account_.id, refused));
  EXPECT_EQ(refused, 1);
}

}  // namespace
