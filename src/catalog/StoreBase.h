#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/Logger.h"
#include "app/ProgramHome.h"
#include "catalog/Catalog.h"
#include "catalog/DbError.h"
#include "catalog/Records.h"
#include "catalog/SqlDatabase.h"

class UserNotifier;

// The catalog as one account id sees it (0 for account-wide work), for one thread's unit of
// work: what every store shares. Every store of a home uses the process's one connection to it
// (Catalog), which each operation holds while it runs. Every operation catches DbError, logs it
// and reports by its result; none raises.
class StoreBase {
 public:
  // `home` names the installation; the default is the process's own.
  explicit StoreBase(int account_id, UserNotifier* notifier = nullptr,
                     const ProgramHome& home = ProgramHome::Current());
  StoreBase(const StoreBase&) = delete;
  StoreBase& operator=(const StoreBase&) = delete;

  // The home's connection, kept open while the result lives: whoever runs an account holds it
  // for its run, so that its stores share one connection.
  static std::shared_ptr<Catalog> Keep(const ProgramHome& home);

  [[nodiscard]] bool IsOpen() const { return db_.IsOpen(); }
  const std::shared_ptr<Catalog>& catalog() const { return catalog_; }
  int account_id() const { return account_id_; }
  // Retries of every statement; tests shorten the pause.
  RetryPolicy& policy() { return db_.policy; }
  // What SQLite said of the last statement that failed ("" while none has).
  const std::string& last_error() const { return last_error_; }

  // How long a statement waits for another connection's write, per try: with the retries a
  // worker waits about 15 s at most, then the statement fails and the step is tried again.
  static constexpr int kBusyTimeoutMs = 5000;

  // Paths are disk paths (backslashes); every store finds folders and files by them.
  [[nodiscard]] bool GetFolderId(const std::string& full_name, int& id);
  [[nodiscard]] bool GetFileIdByName(int folder_id, const std::string& name, int& file_id);
  // Splits a disk path at its last backslash; the folder part keeps the backslash.
  [[nodiscard]] static bool SplitPath(const std::string& path, std::string& folder,
                                      std::string& name);

 protected:
  // Runs `body`; a DbError is logged as "<label> error.msg=..." and gives `on_error`.
  template <class Body>
  [[nodiscard]] bool Guarded(const std::string& label, bool on_error, Body&& body);

  // The columns every part record reads; the name column differs between the statements.
  static void ReadPartColumns(const SqlQuery& query, FileInfo& file);
  // The SQL for the stored time of the part row named `row`.
  static std::string StoredTimeSql(const char* row);
  // A part in the mailbox: its row is made, or takes the message's UID.
  void RecordStoredPart(const FileInfo& file);
  // One more change for the next folder table to carry.
  void CountChange();
  [[nodiscard]] bool FindFile(const std::string& path, int& folder_id, int& file_id);
  // Raises when the folder already holds a file or folder called `name`.
  void RequireFreeName(int folder_id, const std::string& name);

  int account_id_;
  UserNotifier* notifier_;
  ProgramHome home_;
  std::string path_;
  std::string last_error_;
  // Never null: a closed connection while the catalog cannot be opened.
  std::shared_ptr<Catalog> catalog_;
  SqlDatabase& db_;
};

template <class Body>
bool StoreBase::Guarded(const std::string& label, bool on_error, Body&& body) {
  std::lock_guard<std::recursive_mutex> lock(catalog_->mutex);
  try {
    return body();
  } catch (const DbError& error) {
    Logger::Instance().Log(LOG_ERROR, "%s error.msg=%s", label.c_str(), error.msg());
    // Inside a batch the whole unit of work fails: what follows refuses, and nothing commits.
    if (catalog_->batches > 0 && !db_.Refusing())
      db_.Refuse(label + " failed inside the batch: " + error.msg());
    // A catalog that could not be opened keeps the reason it gave then.
    if (db_.IsOpen() || last_error_.empty()) last_error_ = error.msg();
    return on_error;
  }
}
