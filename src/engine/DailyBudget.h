#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "app/ProgramHome.h"
#include "engine/WallClock.h"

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
    long long down_waits = 0;  // 1 + the count when a transfer did not fit (0: none)
    long long up_waits = 0;
    // Today's count reached the limit, or a transfer waits that did not fit in what is left.
    bool Spent(bool upload) const;
    bool Limited() const { return down_limit > 0 || up_limit > 0; }
  };

  // `clock`: what tells the day (the system's clock when unset).
  DailyBudget(int account_id, UserNotifier* notifier, const ProgramHome& home,
              WallClock clock = nullptr)
      : account_id_(account_id), notifier_(notifier), home_(home), clock_(std::move(clock)) {}

  // The budget and use of the day `now` (seconds since 1970) falls on: counts of an earlier day
  // read as nothing moved.
  static Use Read(AccountStore& store, int account_id, int64_t now = ReadClock(nullptr));
  // The budget a day, in bytes; 0 removes it.
  [[nodiscard]] static bool SetLimits(AccountStore& store, int account_id, long long down,
                                      long long up);
  // Takes `bytes` of today's budget for a transfer about to start, so that transfers running
  // side by side never pass the limit together. False, taking nothing, when they would pass it:
  // the transfer waits for the next day. What a transfer sends counts, whether it ends well or
  // not: the provider counts it too.
  bool Take(bool upload, long long bytes);
  // The direction's budget for today is spent (Use::Spent).
  bool Spent(bool upload);
  // Seconds from `now` until the next local day begins.
  static long long SecondsToNextDay(int64_t now);

 private:
  // The local day number of `now`.
  static long long DayOf(int64_t now);
  // The counts of the day of `now` as `use` has them.
  bool Record(AccountStore& store, const Use& use, int64_t now);

  int account_id_;
  UserNotifier* notifier_;
  ProgramHome home_;
  WallClock clock_;
  std::mutex lock_;  // takes from parts starting in parallel
};
