#include "catalog/SqlDatabase.h"

#include <chrono>
#include <cstdarg>
#include <thread>

#include "app/Logger.h"
#include "catalog/DbError.h"

std::string SqlFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = sqlite3_vmprintf(format, args);
  va_end(args);
  std::string result = text == nullptr ? std::string() : std::string(text);
  sqlite3_free(text);
  return result;
}

SqlDatabase::~SqlDatabase() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void SqlDatabase::Open(const std::string& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    DbError error(rc, db != nullptr ? sqlite3_errmsg(db) : "");
    sqlite3_close_v2(db);
    throw error;
  }
  db_ = db;
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  // The journal is kept between transactions (its header cleared) rather than made and removed
  // each time: a commit costs no folder sync. A read-only home cannot set it and needs not.
  sqlite3_exec(db_, "PRAGMA journal_mode=PERSIST", nullptr, nullptr, nullptr);
}

void SqlDatabase::CheckOpen() const {
  if (db_ == nullptr) throw DbError(DbError::kOwnLayer, "Database not open");
}

int SqlDatabase::Execute(const std::string& sql, const std::string& logged) {
  CheckOpen();
  VLOG(LOG_DEBUG, "sql=%s", logged.empty() ? sql.c_str() : logged.c_str());
  for (int attempt = 1;; ++attempt) {
    char* error_text = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error_text);
    std::string detail = error_text != nullptr ? error_text : "";
    sqlite3_free(error_text);
    if (rc == SQLITE_OK) return sqlite3_changes(db_);
    if (!policy.Again(rc, attempt)) throw DbError(rc, detail);
    std::this_thread::sleep_for(std::chrono::milliseconds(policy.delay_ms));
  }
}

SqlQuery SqlDatabase::Query(const std::string& sql) {
  CheckOpen();
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw DbError(rc, "");
  }
  return SqlQuery(db_, statement, policy);
}

int SqlDatabase::TableRowCount(const std::string& sql) {
  CheckOpen();
  char** table = nullptr;
  int rows = 0;
  int columns = 0;
  char* error_text = nullptr;
  int rc = sqlite3_get_table(db_, sql.c_str(), &table, &rows, &columns, &error_text);
  std::string detail = error_text != nullptr ? error_text : "";
  sqlite3_free(error_text);
  sqlite3_free_table(table);
  if (rc != SQLITE_OK) throw DbError(rc, detail);
  return rows;
}

void SqlDatabase::RunToEnd(const char* sql) {
  SqlQuery query = Query(sql);
  (void)query;
}

void SqlDatabase::Rollback() noexcept {
  if (!InTransaction()) return;
  try {
    RunToEnd("ROLLBACK");
  } catch (const DbError&) {
    // the connection's close rolls back what is left
  }
}

bool SqlDatabase::InTransaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

long long SqlDatabase::LastRowId() const {
  return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_);
}
