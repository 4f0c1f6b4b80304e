#pragma once

#include <sqlite3.h>

#include <string>

// How a statement that found the database busy or locked (another connection writing) is run
// again; any other failure is final at once.
struct RetryPolicy {
  int attempts = 3;  // the first run and 2 retries
  int delay_ms = 100;

  bool Again(int rc, int attempt) const {
    return (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < attempts;
  }
};

// A prepared reading statement positioned on its current row. Owns the statement handle.
class SqlQuery {
 public:
  // `kept`: the statement belongs to the connection's cache; it is reset, not finalized.
  SqlQuery(sqlite3* db, sqlite3_stmt* statement, RetryPolicy policy, bool kept = false);
  SqlQuery(SqlQuery&& other) noexcept;
  SqlQuery(const SqlQuery&) = delete;
  SqlQuery& operator=(const SqlQuery&) = delete;
  SqlQuery& operator=(SqlQuery&&) = delete;
  ~SqlQuery();

  bool Eof() const { return eof_; }
  void Next();  // steps to the next row, raising DbError after the retries

  std::string Text(const char* column) const;
  int Int(const char* column) const;
  long long Int64(const char* column) const;
  std::string Text(int index) const;
  int Int(int index) const;
  long long Int64(int index) const;

 private:
  int ColumnIndex(const char* column) const;
  void CheckIndex(int index) const;
  void Release();

  sqlite3* db_;
  sqlite3_stmt* statement_;
  RetryPolicy policy_;
  bool kept_ = false;
  bool eof_ = true;
};
