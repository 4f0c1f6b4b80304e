#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "catalog/SqlDatabase.h"

// This process's one connection to the catalog of a program home, shared by every store
// of that home. Any thread may use it: each store operation holds `mutex` from its first
// statement to its last, so a transaction never interleaves with another thread's statements,
// and a thread waits for another without the busy-polling of separate connections.
class Catalog {
 public:
  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The connection to the catalog file at `path`: the one already open in this process while
  // anyone holds it, else a new one (made with its tables when the file is missing or empty).
  // Whoever runs an account (an engine, a command) holds it for its run; it closes with the
  // last holder, which folds the write-ahead log back into the file. A file made anew since
  // (another inode) gets a connection of its own. A catalog that cannot be opened comes back
  // closed, with SQLite's reason in `error`.
  static std::shared_ptr<Catalog> ForPath(const std::string& path, int busy_timeout_ms,
                                          std::string& error);

  // The catalog's layout, kept in the file (PRAGMA user_version): 0 for catalogs of 0.1.0,
  // which wrote none; one more for each change, each with its step in Migrate.
  static constexpr int kSchemaVersion = 4;

  // The tables whose rows each belong to one account (column account_id).
  static constexpr const char* kAccountTables[] = {
      "file_part",  "upload_queue", "download_queue", "folder", "file", "table_state",
      "msg",        "table_log",    "cancelled",      "source", "base", "download_replace",
      "part_digest"};

  SqlDatabase db;
  std::recursive_mutex mutex;
  // Batches open on this connection (nested ones count too); changed under `mutex`.
  int batches = 0;

 private:
  // Brings a catalog of an older layout to this one in one transaction.
  void Migrate(int from);

  // Items after the first of one name in one folder get "name (2).ext", "name (3).ext", ...
  void RenameDuplicates(const char* table, const char* id, const char* parent, const char* name,
                        bool is_folder);
  static std::string NumberedName(const std::string& name, bool is_folder, int n);
  void RebuildFolderPaths(int account);
  // Layout 3: the rows of the tables each account had of its own ("mail_7") move into the
  // shared ones; the old tables go.
  void MergeAccountTables();
  static constexpr const char* kLayout3AccountTables[] = {
      "mail",      "task_file_up", "task_file_down", "folder", "ftable",       "task_folder", "msg",
      "table_log", "cancelled",    "source",         "base",   "down_replace", "part_digest"};
  void CreateLayout3Tables();
  void RenameToLayout4();
  void MoveAccountTable(const std::string& table, const std::string& old_table, int account);
  static void CreateTables(SqlDatabase& db);
  // Every table this version reads has every column it reads (a damaged file, or one another
  // program wrote, is refused whole rather than read as empty); false with the first lack.
  bool CheckLayout(std::string& error);

  bool Open(const std::string& path, int busy_timeout_ms, std::string& error);

  dev_t device_ = 0;
  ino_t inode_ = 0;
};
