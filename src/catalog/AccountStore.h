#pragma once

#include <string>
#include <vector>

#include "catalog/StoreBase.h"

// The accounts and the settings: account-wide (account id 0) and per account.
class AccountStore : public virtual StoreBase {
 public:
  explicit AccountStore(int account_id, UserNotifier* notifier = nullptr,
                        const ProgramHome& home = ProgramHome::Current())
      : StoreBase(account_id, notifier, home) {}

  [[nodiscard]] bool AddAccount(AccountInfo& account);
  [[nodiscard]] bool UpdateAccount(const AccountInfo& account);
  [[nodiscard]] bool DelAccount(int id);
  // The account used when none is named; the others lose the mark.
  [[nodiscard]] bool SetDefaultAccount(int id);
  [[nodiscard]] bool GetAccount(std::vector<AccountInfo>& accounts);
  [[nodiscard]] bool GetAccountByUser(const std::string& user, AccountInfo& account);
  [[nodiscard]] bool SetAutoRun(int value);
  [[nodiscard]] bool SetDownloadFolder(const std::string& path);
  int GetAutoRun();
  std::string GetDownPath();
  // The mail domain whose server needs the whole-message header path ("qq.com" unless set).
  std::string GetProviderDomain();
  [[nodiscard]] bool SetProviderDomain(const std::string& domain);
  // The product's home page for the tray menu; empty unless set.
  std::string GetHomePage();
  // This installation's number in the stamps of its changes, drawn once; 0 on a failure.
  int64_t GetOrigin();
  // Replaces the account's secret alone (a rotated refresh token), sealed like a password.
  [[nodiscard]] bool SetAccountSecret(int account_id, const std::string& secret);
  // Account-wide text settings ("" when unset); the secret ones are sealed like passwords.
  std::string GetTextSetting(const std::string& key, bool secret = false);
  [[nodiscard]] bool SetTextSetting(const std::string& key, const std::string& value,
                                    bool secret = false);
  long long GetIntSetting(const char* key, long long fallback);
  [[nodiscard]] bool SetIntSetting(const char* key, long long value);
  // Per-account state kept among the settings and removed with the account: the mailbox's
  // UIDVALIDITY, whether the account needs TLS, whether the server refused its password.
  long long GetAccountState(const char* name, int account_id, long long fallback = 0);
  [[nodiscard]] bool SetAccountState(const char* name, int account_id, long long value);
  // The same read that tells a failed read from an unset state (false, `value` untouched): for
  // what must never be taken for unset (the installation's number, a refused password, the
  // mailbox's UIDVALIDITY).
  [[nodiscard]] bool ReadAccountState(const char* name, int account_id, long long& value);
  // The same for a text ("" when unset).
  std::string GetAccountText(const char* name, int account_id);
  [[nodiscard]] bool SetAccountText(const char* name, int account_id, const std::string& value);
  // The account was once reached over TLS or asks for it; a read that fails says yes, so a
  // broken catalog never lets a password go out in the clear.
  [[nodiscard]] bool RequiresTls(int account_id);
  static constexpr const char* kUidValidity = "uidvalidity";
  static constexpr const char* kRequireTls = "require_tls";
  static constexpr const char* kAuthFailed = "auth_failed";
  // How the account signs in, and the command that gives it an access token.
  static constexpr const char* kSignIn = "sign_in";
  static constexpr const char* kTokenCommand = "token_command";
  static constexpr const char* kOAuth = "oauth";
  static constexpr const char* kDiskKey = "disk_key";
  // kAuthFailed's value when the provider revoked an OAuth2 grant rather than a password.
  static constexpr long long kGrantRevoked = 2;
  // The size of the folder table the server last refused for its size, and its limit.
  static constexpr const char* kTableRefused = "table_refused";
  static constexpr const char* kTableLimit = "table_limit";
  static constexpr const char* kOrigin = "origin";
  // How many change messages this installation wrote (each names its number).
  static constexpr const char* kChangeSeq = "change_seq";
  // 1 while the folder table this installation would publish does not read back as its tree.
  static constexpr const char* kTableUnreadable = "table_unreadable";
  // How many folder tables in the mailbox are set aside (the clean-up waits while any is).
  static constexpr const char* kTablesSetAside = "tables_set_aside";
  // Changes and table pieces the last table pass left waiting for what they need.
  static constexpr const char* kTablesWaiting = "tables_waiting";
  // The digest of the last table this installation cut into pieces and began to append.
  static constexpr const char* kTableAppending = "table_appending";
  // What the last merge could not keep (the item's path as its user wrote it), and when; kept
  // for `status`.
  static constexpr const char* kMergeLost = "merge_lost";
  static constexpr const char* kMergeLostAt = "merge_lost_at";
  // What the merge did to it (a MergeNote); unset where an earlier version kept its words in
  // kMergeLost.
  static constexpr const char* kMergeLostNote = "merge_lost_note";
  // 1 while the server refuses messages for the quota, with the use and limit it said (KiB).
  static constexpr const char* kMailboxFull = "mailbox_full";
  static constexpr const char* kQuotaUsed = "quota_used";
  static constexpr const char* kQuotaLimit = "quota_limit";
  // The largest message the account's server takes, in bytes: what it announced (APPENDLIMIT),
  // what its provider is known to take, or what its refusals taught; 0 when unknown.
  static constexpr const char* kAppendLimit = "append_limit";
  // The quota's use (KiB) before and after the last deletion of part messages, and its time.
  static constexpr const char* kFreedBefore = "freed_before";
  static constexpr const char* kFreedAfter = "freed_after";
  static constexpr const char* kFreedAt = "freed_at";
  // The bytes the account may move a day each way (0: no budget), and the day's counts.
  static constexpr const char* kBudgetDown = "budget_down";
  static constexpr const char* kBudgetUp = "budget_up";
  static constexpr const char* kBudgetDay = "budget_day";
  static constexpr const char* kBudgetDownUsed = "budget_down_used";
  static constexpr const char* kBudgetUpUsed = "budget_up_used";
  // 1 + the day's count when a transfer did not fit in what was left (0: none did).
  static constexpr const char* kBudgetDownWaits = "budget_down_waits";
  static constexpr const char* kBudgetUpWaits = "budget_up_waits";

 private:
  void WriteSignIn(const AccountInfo& account);
  void ReadSignIn(AccountInfo& account);
  // The bare statements of the settings, inside a guard of the caller's.
  void WriteSetting(const std::string& key, const std::string& value);
  std::string ReadSetting(const std::string& key);
  // The root folder and the folder-table counter of a new account.
  void CreateAccountRows(int id);
  std::string GetSetting(const char* key, const char* label);
  [[nodiscard]] bool SetSetting(const char* key, const std::string& value, const char* label);
};
