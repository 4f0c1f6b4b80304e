/*
 * Runs SQL on one SQLite connection and raises DbError when it fails. Statements with bound values
 * pass through Prepared, which keeps each compiled statement in kept_ under its text and lends it
 * to a SqlQuery, whose release makes it ready for the next use. Open comes first: CheckOpen stops
 * statements on a closed or refusing connection. The two rollback methods swallow errors, so
 * destructors can call them.
 */
#include "catalog/SqlDatabase.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "app/Logger.h"
#include "catalog/DbError.h"

// SQLite allocates the text, so sqlite3_free must release it; when memory runs out the result is
// "". For example, "name='%q'" with it's gives name='it''s'.
std::string SqlFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = sqlite3_vmprintf(format, args);
  va_end(args);
  std::string result = text == nullptr ? std::string() : std::string(text);
  sqlite3_free(text);
  return result;
}

SqlDatabase::~SqlDatabase() { Close(); }

namespace {

// `path` as a SQLite file URI: only the characters a URI gives a meaning are escaped.
std::string FileUri(const std::string& path, const char* query) {
  // A bare '?' or '#' would end the path and a bare '%' would start an escape. "/a b?.db" with
  // "immutable=1" becomes "file:/a%20b%3F.db?immutable=1". The unsigned type keeps UTF-8 bytes
  // above 0x7f from counting as below 0x21.
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x21 || c == 0x7f) {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?" + query;
}

sqlite3* OpenConnection(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails: its message is read first, then the
    // handle is closed.
    DbError error(rc, db != nullptr ? sqlite3_errmsg(db) : "");
    sqlite3_close_v2(db);
    throw error;
  }
  return db;
}

// sqlite3_open_v2 puts off reading the file, so a small query on the schema shows whether it can
// really be read.
bool Readable(sqlite3* db) {
  return sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
         SQLITE_OK;
}

}  // namespace

void SqlDatabase::Open(const std::string& path, int busy_timeout_ms) {
  // SQLite falls back to a read-only connection when the file cannot be written, hence the check
  // below.
  db_ = OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  if (sqlite3_db_readonly(db_, "main") == 1) {
    // A home on a read-only file system: the write-ahead log's index cannot be made beside the
    // file. Without a log left over, nobody can change the file either: it is read as it stands.
    struct stat log {};
    // A log with content may hold commits that immutable mode would ignore, so then the first
    // connection stays, readable or not.
    if (Readable(db_) || (stat((path + "-wal").c_str(), &log) == 0 && log.st_size > 0)) return;
    // Close leaves db_ null, so IsOpen gives false if the second opening throws.
    Close();
    db_ = OpenConnection(FileUri(path, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  }
}

void SqlDatabase::UseWriteAheadLog() {
  CheckOpen();
  // With a write-ahead log a commit costs no sync of the file: only checkpoints sync, and a
  // crash of the program loses nothing committed (a power cut may lose the last commits, never
  // the file's consistency).
  sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}

bool SqlDatabase::IsReadOnly() const {
  return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1;
}

// A SqlQuery on a kept statement must be gone before this, because its handle is finalized here. A
// second call does nothing.
void SqlDatabase::Close() noexcept {
  for (auto& [sql, statement] : kept_) sqlite3_finalize(statement);
  kept_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void SqlDatabase::CheckOpen() const {
  if (db_ == nullptr) throw DbError(DbError::kOwnLayer, "Database not open");
  if (!refused_.empty()) throw DbError(DbError::kOwnLayer, refused_);
}

int SqlDatabase::Execute(const std::string& sql, const std::string& logged) {
  CheckOpen();
  VLOG(LOG_DEBUG, "sql=%s", logged.empty() ? sql.c_str() : logged.c_str());
  // With 3 attempts and 100 ms, a busy statement runs, pauses, runs, pauses and runs a last time
  // before the error is raised; each run may also wait for the busy time-out.
  for (int attempt = 1;; ++attempt) {
    char* error_text = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error_text);
    std::string detail = error_text != nullptr ? error_text : "";
    sqlite3_free(error_text);
    // SQLite keeps the count of the last INSERT, UPDATE or DELETE, so after a statement such as
    // SAVEPOINT this is an older count.
    if (rc == SQLITE_OK) return sqlite3_changes(db_);
    if (!policy.Again(rc, attempt)) throw DbError(rc, detail);
    std::this_thread::sleep_for(std::chrono::milliseconds(policy.delay_ms));
  }
}

// SqlQuery's constructor makes the first step, so the statement has already started when this
// returns. Retries cover the steps, not the preparation.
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

sqlite3_stmt* SqlDatabase::Prepared(const std::string& sql, std::initializer_list<SqlValue> values,
                                    bool& kept) {
  CheckOpen();
  VLOG(LOG_DEBUG, "sql=%s", sql.c_str());
  sqlite3_stmt* statement = nullptr;
  auto found = kept_.find(sql);
  // A kept statement in the middle of its rows cannot take new values without losing its place.
  // The same SQL run inside its own loop therefore gets a fresh statement, which its SqlQuery
  // finalizes.
  kept = found == kept_.end() || !sqlite3_stmt_busy(found->second);
  if (found != kept_.end() && kept) {
    statement = found->second;
  } else {
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, kept ? SQLITE_PREPARE_PERSISTENT : 0,
                                      &statement, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(statement);
      throw DbError(rc, sqlite3_errmsg(db_));
    }
    // The text is the key: a value written into `sql` instead of bound would add an entry for each
    // different value.
    if (kept) kept_.emplace(sql, statement);
  }
  // SQLite numbers parameters from 1; a "?" beyond the given values reads as NULL.
  int index = 1;
  for (const SqlValue& value : values) {
    // SQLITE_TRANSIENT makes SQLite copy the text, since the query may still be stepping after the
    // caller's values are gone.
    const int rc = std::holds_alternative<long long>(value)
                       ? sqlite3_bind_int64(statement, index, std::get<long long>(value))
                       : sqlite3_bind_text(statement, index, std::get<std::string>(value).c_str(),
                                           static_cast<int>(std::get<std::string>(value).size()),
                                           SQLITE_TRANSIENT);
    ++index;
    if (rc != SQLITE_OK) {
      DbError error(rc, sqlite3_errmsg(db_));
      if (kept)
        sqlite3_clear_bindings(statement);
      else
        sqlite3_finalize(statement);
      throw error;
    }
  }
  return statement;
}

SqlQuery SqlDatabase::Query(const std::string& sql, std::initializer_list<SqlValue> values) {
  bool kept = false;
  sqlite3_stmt* statement = Prepared(sql, values, kept);
  return SqlQuery(db_, statement, policy, kept);
}

int SqlDatabase::Execute(const std::string& sql, std::initializer_list<SqlValue> values) {
  SqlQuery run = Query(sql, values);  // steps to the end: a changing statement gives no row
  return sqlite3_changes(db_);
}

// The count leaves out the header row that sqlite3_get_table adds. The whole result is held in
// memory until it is freed.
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

// BEGIN, COMMIT and ROLLBACK give no rows, so the single step in SqlQuery's constructor completes
// them, retries included.
void SqlDatabase::RunToEnd(const char* sql) {
  SqlQuery query = Query(sql);
  (void)query;
}

void SqlDatabase::Rollback() noexcept {
  // SQLite ends a transaction itself after some errors, such as a full disk, and a ROLLBACK would
  // then fail.
  if (!InTransaction()) return;
  try {
    RunToEnd("ROLLBACK");
  } catch (const DbError&) {
    // the connection's close rolls back what is left
  }
}

void SqlDatabase::RollbackTo(const char* name) noexcept {
  if (!InTransaction()) return;
  try {
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
    RunToEnd(("ROLLBACK TO " + std::string(name)).c_str());
    RunToEnd(("RELEASE " + std::string(name)).c_str());
  } catch (const DbError&) {
    // the outer transaction's rollback undoes it
  }
}

bool SqlDatabase::InTransaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

long long SqlDatabase::LastRowId() const {
  return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_);
}
