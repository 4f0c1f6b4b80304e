#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ProgramHome.h"
#include "catalog/Records.h"

class DiskEngine;
class DiskObserver;
class RemoteEngine;
class TransferProgress;
class UserNotifier;

// The disks of one program home that this process shows: one engine per account, shared
// through handles. An engine whose account changed or went leaves at once and stops taking
// work (what its workers had begun stays queued for its successor); it is destroyed only once
// nobody holds it, so a command that runs on through a long upload never loses it underfoot.
// While another process runs an account's workers, its engine follows that process's events
// and takes the workers over once it ends.
class Disk {
 public:
  using Handle = std::shared_ptr<DiskEngine>;

  // The engines record their transfers in `progress` and tell `observer`, when given, of
  // their trees.
  Disk(UserNotifier* notifier, const ProgramHome& home, TransferProgress* progress,
       DiskObserver* observer = nullptr);
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  // Stops every engine and waits for the workers of those nobody else holds.
  ~Disk();

  // The engine of `account`, made on first use: with its workers, or following the process
  // that runs them (`busy`). Null when the account cannot be opened.
  Handle Engine(const AccountInfo& account, bool* busy = nullptr);
  // The engine of the account with the address `user`, when one is made.
  Handle Find(const std::string& user);
  std::vector<Handle> Engines();
  size_t size();
  // Engines whose account went or changed (password, server, part size, `transfers`), or
  // whose refused password `answered` says was replaced, leave. True when any left. What they
  // were moving goes back to its queue, and the account's next engine moves it on with the
  // rest: the files queued then are counted in `resumed` (when given).
  bool Follow(const std::vector<AccountInfo>& accounts, int transfers,
              const std::function<bool(const DiskEngine&)>& answered, size_t* resumed = nullptr);
  // Followed processes that ended hand their workers over; engines that left are destroyed
  // once their last handle went. Call it now and then (the window: every second). True when
  // an engine took its workers over.
  bool Tend();
  // Every engine stops taking work; returns at once.
  void StopAll();

 private:
  struct Entry {
    Handle engine;
    std::unique_ptr<DiskObserver> relay;     // hears the process that runs the workers
    std::unique_ptr<RemoteEngine> followed;  // that process, while it runs them
  };

  // An engine without its workers takes them over, or follows the process that runs them.
  bool TakeOverOrFollow(Entry& entry);
  static bool SameAccount(const AccountInfo& was, const AccountInfo& now);
  // Files of the account with parts queued either way (those it was moving among them).
  size_t WaitingFiles(int account_id);

  UserNotifier* notifier_;
  ProgramHome home_;
  TransferProgress* progress_;
  DiskObserver* observer_;
  std::mutex lock_;
  std::map<int, Entry> entries_;  // by account id
  std::vector<Handle> leaving_;   // stopped, destroyed once unheld
};
