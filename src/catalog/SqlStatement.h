#pragma once

#include <sqlite3.h>

#include <string>

#include "catalog/SqlQuery.h"

class SqlDatabase;

// A changing statement prepared once and run many times with new values (the rows of a tree
// written in one transaction). Owns the statement handle; raises DbError like the database.
class SqlStatement {
 public:
  SqlStatement(SqlDatabase& database, const std::string& sql);
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;
  ~SqlStatement();

  // Values by position, from 1.
  SqlStatement& Bind(int index, long long value);
  SqlStatement& Bind(int index, const std::string& value);
  // Runs the statement with the values bound and makes it ready for the next ones.
  void Run();

 private:
  void Check(int rc);

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
  RetryPolicy policy_;
};
