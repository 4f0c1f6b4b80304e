#include "engine/DailyBudget.h"

#include <ctime>

#include "app/Logger.h"
#include "catalog/AccountStore.h"

bool DailyBudget::Use::Spent(bool upload) const {
  const long long limit = upload ? up_limit : down_limit;
  return limit > 0 && (upload ? up : down) >= limit;
}

long long DailyBudget::Today() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return (static_cast<long long>(now) + local.tm_gmtoff) / 86400;
}

long long DailyBudget::SecondsToNextDay() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const long long into_day = (static_cast<long long>(now) + local.tm_gmtoff) % 86400;
  return 86400 - into_day;
}

DailyBudget::Use DailyBudget::Read(AccountStore& store, int account_id) {
  Use use;
  use.down_limit = store.GetAccountState(AccountStore::kBudgetDown, account_id, 0);
  use.up_limit = store.GetAccountState(AccountStore::kBudgetUp, account_id, 0);
  if (store.GetAccountState(AccountStore::kBudgetDay, account_id, 0) == Today()) {
    use.down = store.GetAccountState(AccountStore::kBudgetDownUsed, account_id, 0);
    use.up = store.GetAccountState(AccountStore::kBudgetUpUsed, account_id, 0);
  }
  return use;
}

bool DailyBudget::SetLimits(AccountStore& store, int account_id, long long down, long long up) {
  return store.SetAccountState(AccountStore::kBudgetDown, account_id, down > 0 ? down : 0) &&
         store.SetAccountState(AccountStore::kBudgetUp, account_id, up > 0 ? up : 0);
}

void DailyBudget::Count(bool upload, long long bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  AccountStore store(account_id_, notifier_, home_);
  const Use use = Read(store, account_id_);
  const long long moved = (upload ? use.up : use.down) + bytes;
  // A new day starts both counts anew.
  const bool ok =
      store.SetAccountState(AccountStore::kBudgetDay, account_id_, Today()) &&
      store.SetAccountState(upload ? AccountStore::kBudgetUpUsed : AccountStore::kBudgetDownUsed,
                            account_id_, moved) &&
      store.SetAccountState(upload ? AccountStore::kBudgetDownUsed : AccountStore::kBudgetUpUsed,
                            account_id_, upload ? use.down : use.up);
  if (!ok) VLOG(LOG_WARNING, "the day's transfer count could not be recorded");
  Use after = use;
  (upload ? after.up : after.down) = moved;
  if (!use.Spent(upload) && after.Spent(upload))
    VLOG(LOG_INFO, "the day's %s budget is spent; they wait %lld s for the next day",
         upload ? "upload" : "download", SecondsToNextDay());
}

bool DailyBudget::Spent(bool upload) {
  std::lock_guard<std::mutex> guard(lock_);
  AccountStore store(account_id_, notifier_, home_);
  return Read(store, account_id_).Spent(upload);
}
