/*
 * Steps a prepared statement through its rows and reads their columns. The constructor makes the
 * first step, so callers test Eof before reading and call Next only for later rows. Release gives
 * the handle up and nulls it, after which stepping or reading raises DbError. Reads by name look
 * up the index first, then share the checks of the reads by index.
 */
#include "catalog/SqlQuery.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "catalog/DbError.h"

SqlQuery::SqlQuery(sqlite3* db, sqlite3_stmt* statement, RetryPolicy policy, bool kept)
    : db_(db), statement_(statement), policy_(policy), kept_(kept) {
  Next();
}

SqlQuery::SqlQuery(SqlQuery&& other) noexcept
    : db_(other.db_),
      statement_(other.statement_),
      policy_(other.policy_),
      kept_(other.kept_),
      eof_(other.eof_) {
  // The moved-from object's Release then does nothing, so the handle is given up only once.
  other.statement_ = nullptr;
}

SqlQuery::~SqlQuery() { Release(); }

void SqlQuery::Release() {
  if (statement_ == nullptr) return;
  if (kept_) {
    // The reset ends the read and its hold on the database; clearing keeps these values out of the
    // statement's next use.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  } else {
    sqlite3_finalize(statement_);
  }
  statement_ = nullptr;
}

void SqlQuery::Next() {
  if (statement_ == nullptr) throw DbError(DbError::kOwnLayer, "Null Virtual Machine pointer");
  for (int attempt = 1;; ++attempt) {
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
      // Next must not be called once this is true: SQLite would run the statement again from its
      // first row.
      eof_ = rc == SQLITE_DONE;
      return;
    }
    // A failed step must be reset before the statement can run again.
    sqlite3_reset(statement_);
    if (!policy_.Again(rc, attempt)) {
      DbError error(rc, sqlite3_errmsg(db_));
      // Next also runs in the constructor, where a throw skips the destructor, so the statement
      // must be released here.
      Release();
      throw error;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(policy_.delay_ms));
  }
}

// Names must match in case, and the first of two equal names wins.
int SqlQuery::ColumnIndex(const char* column) const {
  if (statement_ != nullptr && column != nullptr) {
    int count = sqlite3_column_count(statement_);
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(statement_, i);
      if (name != nullptr && strcmp(name, column) == 0) return i;
    }
  }
  throw DbError(DbError::kOwnLayer, "Invalid field name requested");
}

void SqlQuery::CheckIndex(int index) const {
  if (statement_ == nullptr) throw DbError(DbError::kOwnLayer, "Null Virtual Machine pointer");
  if (index < 0 || index >= sqlite3_column_count(statement_))
    throw DbError(DbError::kOwnLayer, "Invalid field index requested");
}

std::string SqlQuery::Text(const char* column) const { return Text(ColumnIndex(column)); }

int SqlQuery::Int(const char* column) const { return Int(ColumnIndex(column)); }

long long SqlQuery::Int64(const char* column) const { return Int64(ColumnIndex(column)); }

std::string SqlQuery::Text(int index) const {
  CheckIndex(index);
  const unsigned char* text = sqlite3_column_text(statement_, index);
  // NULL and an empty text both read as "".
  if (text == nullptr) return std::string();
  // The byte count is asked after the text, so it fits the UTF-8 form and keeps embedded zero
  // bytes.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement_, index)));
}

// A value past the int range is an error, never a silently cut number.
int SqlQuery::Int(int index) const {
  CheckIndex(index);
  // Read as 64 bits first: 2147483648, one past INT_MAX, raises instead of turning negative. NULL
  // reads as 0.
  const sqlite3_int64 value = sqlite3_column_int64(statement_, index);
  if (value < INT_MIN || value > INT_MAX)
    throw DbError(DbError::kOwnLayer, "A number is out of range");
  return static_cast<int>(value);
}

long long SqlQuery::Int64(int index) const {
  CheckIndex(index);
  return sqlite3_column_int64(statement_, index);
}
