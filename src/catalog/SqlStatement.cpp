/*
 * Prepares one statement and runs it repeatedly: Bind sets values and returns the object for
 * chaining, then Run steps and resets it. A reset keeps the bindings, so a value not bound again
 * carries over from the previous run.
 */
#include "catalog/SqlStatement.h"

#include <chrono>
#include <thread>

#include "app/Logger.h"
#include "catalog/DbError.h"
#include "catalog/SqlDatabase.h"

SqlStatement::SqlStatement(SqlDatabase& database, const std::string& sql)
    : db_(database.db_), policy_(database.policy) {
  database.CheckOpen();
  VLOG(LOG_DEBUG, "sql=%s", sql.c_str());
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement_, nullptr);
  if (rc != SQLITE_OK) {
    // A constructor that throws gets no destructor call, so the handle is finalized here.
    sqlite3_finalize(statement_);
    statement_ = nullptr;
    throw DbError(rc, sqlite3_errmsg(db_));
  }
}

SqlStatement::~SqlStatement() { sqlite3_finalize(statement_); }

void SqlStatement::Check(int rc) {
  if (rc != SQLITE_OK) throw DbError(rc, sqlite3_errmsg(db_));
}

SqlStatement& SqlStatement::Bind(int index, long long value) {
  Check(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

SqlStatement& SqlStatement::Bind(int index, const std::string& value) {
  Check(sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT));
  return *this;
}

void SqlStatement::Run() {
  for (int attempt = 1;; ++attempt) {
    int rc = sqlite3_step(statement_);
    // The reset comes before the result is judged: both a retry and the next Bind need a statement
    // that is no longer running.
    sqlite3_reset(statement_);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    if (!policy_.Again(rc, attempt)) throw DbError(rc, sqlite3_errmsg(db_));
    std::this_thread::sleep_for(std::chrono::milliseconds(policy_.delay_ms));
  }
}
