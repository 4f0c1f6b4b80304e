/*
 * Keeps the day's byte counts and limits per account in the catalog, read afresh for each
 * question. Take reads the counts, compares and records the new total under the lock before a
 * transfer starts, so parallel parts of one object cannot claim the same room. A refused transfer
 * leaves a mark beside the count, and Spent reports the direction as spent while that mark
 * matches.
 */
#include "engine/DailyBudget.h"

#include <ctime>

#include "app/Logger.h"
#include "catalog/AccountStore.h"

bool DailyBudget::Use::Spent(bool upload) const {
  const long long limit = upload ? up_limit : down_limit;
  const long long moved = upload ? up : down;
  // The mark holds only while the count stands still. With a limit of 500 and 480 moved, a refused
  // 30 sets the mark to 481, and the direction is spent. If a transfer of 10 then fits, the count
  // is 490, 481 no longer equals 491, and the direction is open again.
  return limit > 0 && (moved >= limit || (upload ? up_waits : down_waits) == moved + 1);
}

namespace {

// `now` in seconds since 1970 of the local time zone.
long long LocalSeconds(int64_t now) {
  const std::time_t at = static_cast<std::time_t>(now);
  struct tm local {};
  localtime_r(&at, &local);
  // Adding the zone's offset makes a division by 86400 turn over at local midnight, not at
  // midnight UTC.
  return static_cast<long long>(now) + local.tm_gmtoff;
}

}  // namespace

long long DailyBudget::DayOf(int64_t now) { return LocalSeconds(now) / 86400; }

// Exactly at local midnight this gives 86400, a whole day, not 0.
long long DailyBudget::SecondsToNextDay(int64_t now) { return 86400 - LocalSeconds(now) % 86400; }

DailyBudget::Use DailyBudget::Read(AccountStore& store, int account_id, int64_t now) {
  Use use;
  use.down_limit = store.GetAccountState(AccountStore::kBudgetDown, account_id, 0);
  use.up_limit = store.GetAccountState(AccountStore::kBudgetUp, account_id, 0);
  // Limits hold across days, but counts and marks are read only under today's number; otherwise
  // they stay 0.
  if (store.GetAccountState(AccountStore::kBudgetDay, account_id, 0) == DayOf(now)) {
    use.down = store.GetAccountState(AccountStore::kBudgetDownUsed, account_id, 0);
    use.up = store.GetAccountState(AccountStore::kBudgetUpUsed, account_id, 0);
    use.down_waits = store.GetAccountState(AccountStore::kBudgetDownWaits, account_id, 0);
    use.up_waits = store.GetAccountState(AccountStore::kBudgetUpWaits, account_id, 0);
  }
  return use;
}

bool DailyBudget::SetLimits(AccountStore& store, int account_id, long long down, long long up) {
  return store.SetAccountState(AccountStore::kBudgetDown, account_id, down > 0 ? down : 0) &&
         store.SetAccountState(AccountStore::kBudgetUp, account_id, up > 0 ? up : 0);
}

bool DailyBudget::Take(bool upload, long long bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  AccountStore store(account_id_, notifier_, home_);
  const int64_t now = ReadClock(clock_);
  const Use use = Read(store, account_id_, now);
  const long long limit = upload ? use.up_limit : use.down_limit;
  const long long moved = (upload ? use.up : use.down) + bytes;
  if (limit > 0 && moved > limit) {
    // `moved` already includes the refused bytes, so they come off again. The added 1 keeps a
    // refusal at count 0 apart from no mark at all.
    const long long waits = moved - bytes + 1;
    // A transfer retried at the same count finds its mark and neither logs nor writes again.
    if ((upload ? use.up_waits : use.down_waits) != waits) {
      VLOG(LOG_INFO, "the day's %s budget has no room for %lld more bytes; they wait %lld s",
           upload ? "upload" : "download", bytes, SecondsToNextDay(now));
      // Record comes first because it stamps today's day number, without which Read would pass
      // over the mark. It also writes the old marks, so the new one must follow it.
      if (!Record(store, use, now) ||
          !store.SetAccountState(
              upload ? AccountStore::kBudgetUpWaits : AccountStore::kBudgetDownWaits, account_id_,
              waits))
        VLOG(LOG_WARNING, "the waiting transfer could not be recorded for the status");
    }
    return false;
  }
  Use after = use;
  (upload ? after.up : after.down) = moved;
  const bool ok = Record(store, after, now);
  // Unrecorded, the bytes would be taken again after a restart: the transfer waits instead.
  if (!ok) VLOG(LOG_WARNING, "the day's transfer count could not be recorded");
  // Without a limit, a count that could not be written holds nothing back.
  return ok || limit == 0;
}

// A new day starts every count anew.
bool DailyBudget::Record(AccountStore& store, const Use& use, int64_t now) {
  // Both directions are written even when one moved: on a new day the other's stored count still
  // belongs to the earlier day.
  return store.SetAccountState(AccountStore::kBudgetDay, account_id_, DayOf(now)) &&
         store.SetAccountState(AccountStore::kBudgetUpUsed, account_id_, use.up) &&
         store.SetAccountState(AccountStore::kBudgetDownUsed, account_id_, use.down) &&
         store.SetAccountState(AccountStore::kBudgetUpWaits, account_id_, use.up_waits) &&
         store.SetAccountState(AccountStore::kBudgetDownWaits, account_id_, use.down_waits);
}

bool DailyBudget::Spent(bool upload) {
  std::lock_guard<std::mutex> guard(lock_);
  AccountStore store(account_id_, notifier_, home_);
  return Read(store, account_id_, ReadClock(clock_)).Spent(upload);
}
