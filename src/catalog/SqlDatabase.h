#pragma once

#include <sqlite3.h>

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <variant>

#include "catalog/SqlQuery.h"

// A value bound to a statement's "?", by position.
using SqlValue = std::variant<long long, std::string>;

// Formats a statement with SQLite's printf (%q doubles single quotes, %d an integer).
std::string SqlFormat(const char* format, ...);

// One connection to a SQLite file with the statement policy of the catalog: every statement is
// tried up to `policy.attempts` times, `policy.delay_ms` apart, on top of the busy time-out.
// Raises DbError on failure.
class SqlDatabase {
  friend class SqlStatement;

 public:
  SqlDatabase() = default;
  SqlDatabase(const SqlDatabase&) = delete;
  SqlDatabase& operator=(const SqlDatabase&) = delete;
  ~SqlDatabase();

  // Opens the file as it is: nothing in it is written.
  void Open(const std::string& path, int busy_timeout_ms);
  bool IsOpen() const { return db_ != nullptr; }
  bool IsReadOnly() const;
  // How long a statement waits for another connection's write before it is busy.
  void SetBusyTimeout(int ms) {
    if (db_ != nullptr) sqlite3_busy_timeout(db_, ms);
  }
  void Close() noexcept;
  // Commits go to a log beside the file from now on (kept in the file for later connections).
  void UseWriteAheadLog();

  // Runs a changing statement and gives the number of changed rows. `logged` replaces the
  // statement in the log when the statement carries a secret.
  int Execute(const std::string& sql, const std::string& logged = std::string());
  SqlQuery Query(const std::string& sql);
  // The same with "?" in `sql` for `values`: the statement is prepared once per connection and
  // kept, so a statement run for every part costs no parsing.
  int Execute(const std::string& sql, std::initializer_list<SqlValue> values);
  SqlQuery Query(const std::string& sql, std::initializer_list<SqlValue> values);
  // Runs a reading statement once, without retries, and gives its number of rows.
  int TableRowCount(const std::string& sql);

  void Begin() { RunToEnd("BEGIN IMMEDIATE"); }
  void Commit() { RunToEnd("COMMIT"); }
  // Rolls back an open transaction; never raises.
  void Rollback() noexcept;
  // Undoes and ends the savepoint `name`; never raises.
  void RollbackTo(const char* name) noexcept;
  bool InTransaction() const;
  long long LastRowId() const;

  RetryPolicy policy;

  // While refused (a batch that could not begin), every statement fails with `why`: nothing of
  // the batch may run on its own.
  void Refuse(const std::string& why) { refused_ = why; }
  void Admit() { refused_.clear(); }
  bool Refusing() const { return !refused_.empty(); }

 private:
  void CheckOpen() const;
  void RunToEnd(const char* sql);
  // The kept statement of `sql` with `values` bound; `kept` is false for a fresh one made
  // because the kept one is still being read (a query run inside its own loop).
  sqlite3_stmt* Prepared(const std::string& sql, std::initializer_list<SqlValue> values,
                         bool& kept);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> kept_;
  std::string refused_;
};

// Rolls back in its destructor unless committed, so no failure path leaves a transaction open.
// Inside another transaction (a user operation that makes many changes at once) it is a
// savepoint: its own failure undoes only its own changes, and they last only if the outer
// transaction commits.
class SqlTransaction {
 public:
  explicit SqlTransaction(SqlDatabase& db) : db_(db), nested_(db.InTransaction()) {
    if (nested_)
      db_.Execute("SAVEPOINT nested");
    else
      db_.Begin();
  }
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;
  ~SqlTransaction() {
    if (!committed_) nested_ ? db_.RollbackTo("nested") : db_.Rollback();
  }
  void Commit() {
    nested_ ? static_cast<void>(db_.Execute("RELEASE nested")) : db_.Commit();
    committed_ = true;
  }

 private:
  SqlDatabase& db_;
  const bool nested_;
  bool committed_ = false;
};
