#pragma once

#include <mutex>
#include <string>

#include "app/ProgramHome.h"

class AccountStore;
class UserNotifier;

// What an account may move in a day. Providers cap the bytes an IMAP account moves a day (Gmail
// about 2,500 MB down and 500 MB up, and refuses or suspends beyond); the engine stays under a
// budget the user can change. The day's counts live in the catalog, so that a restart does not
// start them over, and a spent direction waits for the next day (local time) while the other
// goes on.
class DailyBudget {
 public:
  struct Use {
    long long down_limit = 0;  // bytes a day; 0: no budget
    long long up_limit = 0;
    long long down = 0;  // bytes moved today
    long long up = 0;
    bool Spent(bool upload) const;
    bool Limited() const { return down_limit > 0 || up_limit > 0; }
  };

  DailyBudget(int account_id, UserNotifier* notifier, const ProgramHome& home)
      : account_id_(account_id), notifier_(notifier), home_(home) {}

  // Today's budget and use (counts of an earlier day read as nothing moved).
  static Use Read(AccountStore& store, int account_id);
  // The budget a day, in bytes; 0 removes it.
  [[nodiscard]] static bool SetLimits(AccountStore& store, int account_id, long long down,
                                      long long up);
  // Adds `bytes` moved to today's count.
  void Count(bool upload, long long bytes);
  // The direction's budget for today is spent.
  bool Spent(bool upload);
  // Seconds until the next day begins.
  static long long SecondsToNextDay();

 private:
  // The local day number of now.
  static long long Today();

  int account_id_;
  UserNotifier* notifier_;
  ProgramHome home_;
  std::mutex lock_;  // counts from parts ending in parallel
};
