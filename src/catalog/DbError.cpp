/*
 * Turns a numeric SQLite result code and a detail text into one readable message, such as
 * "SQLITE_BUSY[5]: " followed by the detail.
 */
#include "catalog/DbError.h"

#include <cstdio>

DbError::DbError(int code, const std::string& detail) : code_(code) {
  char buffer[64];
  // Only the name and number pass through the fixed buffer, where the longest name fits with any
  // int; the detail is joined as a string and is not cut.
  snprintf(buffer, sizeof buffer, "%s[%d]: ", CodeName(code), code);
  message_ = buffer + detail;
}

const char* DbError::CodeName(int code) {
  static const char* const kNames[] = {
      "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",      "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",    "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",      "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE"};
  if (code >= 0 && code <= 25) return kNames[code];
  if (code == 100) return "SQLITE_ROW";
  if (code == 101) return "SQLITE_DONE";
  if (code == kOwnLayer) return "CPPSQLITE_ERROR";
  return "UNKNOWN_ERROR";
}
