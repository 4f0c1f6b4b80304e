/*
 * Keeps mail accounts and program settings in the catalog database. An account's main columns live
 * in its own row; its sign-in details, disk key and state values are rows of the setting table,
 * under keys that join a name and the account id. Passwords and other secrets pass through
 * PasswordVault, sealed before a write and unsealed after a read. Public operations run their
 * database work inside Guarded, and those that change several rows add a SqlTransaction.
 * WriteSetting, WriteSignIn, ReadSetting, ReadSignIn and CreateAccountRows have neither, so they
 * must be called from within such a block.
 */
#include "catalog/AccountStore.h"

#include <random>

#include "app/Paths.h"
#include "catalog/PasswordVault.h"

namespace {

// The stored form of a password; never the clear text.
bool ProtectPassword(const std::string& clear, std::string& stored) {
  PasswordVault vault;
  if (vault.Protect(clear, stored)) return true;
  // Callers ignore the return value and rely on this throw: it leaves their block before a
  // statement could store an unsealed or empty password.
  throw DbError(DbError::kOwnLayer, "password protection failed");
}

// Forms the setting key of one account: name "x" and id 7 give "x_7". Readers, writers and
// DelAccount must all build keys here, or a row would be missed.
std::string AccountKey(const char* name, int account_id) {
  return std::string(name) + "_" + std::to_string(account_id);
}

}  // namespace

// Sets account.id to the new row's id, which the caller can use once this returns true.
bool AccountStore::AddAccount(AccountInfo& account) {
  bool added = Guarded("AddAccount", false, [&] {
    SqlTransaction transaction(db_);  // all of the account, or none of it
    std::string pwd;
    ProtectPassword(account.pwd, pwd);
    // Bound, the sealed password never appears in the statement's log line.
    db_.Execute(
        "insert into account(user, pwd, host, port, ssl_flag, part_size) "
        "values(?, ?, ?, ?, ?, ?)",
        {account.user, pwd, account.host, account.port, account.ssl_flag, account.part_size});
    // Must be read before WriteSignIn, whose inserts into the setting table would move the last
    // row id on. WriteSignIn and CreateAccountRows both need the id.
    account.id = static_cast<int>(db_.LastRowId());
    WriteSignIn(account);
    CreateAccountRows(account.id);
    transaction.Commit();
    return true;
  });
  if (!added) return false;
  // Made only after the commit, so an account that was rolled back leaves no folder. The result is
  // not checked: the account exists even when the folder could not be made.
  CreatePrivateDirectoryTree(home_.StagingPath(account.user));
  return true;
}

// Rewrites the whole row, password included, so the caller must pass a complete AccountInfo, not
// just the changed fields. The disk key is the exception: left empty, the stored one stays.
bool AccountStore::UpdateAccount(const AccountInfo& account) {
  return Guarded("UpdateAccount", false, [&] {
    SqlTransaction transaction(db_);
    std::string pwd;
    ProtectPassword(account.pwd, pwd);
    db_.Execute(
        "update account set user=?, pwd=?, host=?, port=?, ssl_flag=?, part_size=? where id=?",
        {account.user, pwd, account.host, account.port, account.ssl_flag, account.part_size,
         account.id});
    WriteSignIn(account);
    // A password the server refused is tried again once the user has changed the account.
    db_.Execute("delete from setting where key=?", {AccountKey(kAuthFailed, account.id)});
    transaction.Commit();
    return true;
  });
}

// Replaces the password alone, leaving the sign-in settings and the refused-password mark as they
// are. An id without a row changes 0 rows and gives false.
bool AccountStore::SetAccountSecret(int account_id, const std::string& secret) {
  return Guarded("SetAccountSecret", false, [&] {
    std::string pwd;
    ProtectPassword(secret, pwd);
    return db_.Execute("update account set pwd=? where id=?", {pwd, account_id}) == 1;
  });
}

std::string AccountStore::GetAccountText(const char* name, int account_id) {
  return GetTextSetting(AccountKey(name, account_id));
}

bool AccountStore::SetAccountText(const char* name, int account_id, const std::string& value) {
  return SetTextSetting(AccountKey(name, account_id), value);
}

// With `secret`, the stored text is unsealed first, so the flag must match the one used in
// SetTextSetting. A missing row, a failed read and a value that cannot be unsealed all come back
// as an empty string.
std::string AccountStore::GetTextSetting(const std::string& key, bool secret) {
  std::string value = GetSetting(key.c_str(), "GetTextSetting"), clear;
  if (!secret || value.empty()) return value;
  return PasswordVault().Unprotect(value, clear) ? clear : std::string();
}

// An empty value removes the row instead of storing an empty text; GetTextSetting returns an empty
// string either way.
bool AccountStore::SetTextSetting(const std::string& key, const std::string& value, bool secret) {
  return Guarded("SetTextSetting", false, [&] {
    std::string stored = value;
    if (secret && !value.empty()) ProtectPassword(value, stored);
    SqlTransaction transaction(db_);
    if (value.empty())
      db_.Execute("delete from setting where key=?", {key});
    else
      WriteSetting(key, stored);
    transaction.Commit();
    return true;
  });
}

// Kept beside the account's row, so that catalogs of every earlier layout read as they are; an
// account that signs in with its password has none.
void AccountStore::WriteSignIn(const AccountInfo& account) {
  // The method "password" is turned into an empty value, so the loop deletes its row; ReadSignIn
  // then finds none and keeps the default of AccountInfo.
  const std::pair<const char*, std::string> values[] = {
      {kSignIn, account.sign_in == "password" ? "" : account.sign_in},
      {kTokenCommand, account.token_command},
      {kOAuth, account.oauth}};
  for (const auto& [name, value] : values) {
    if (value.empty())
      db_.Execute("delete from setting where key=?", {AccountKey(name, account.id)});
    else
      WriteSetting(AccountKey(name, account.id), value);
  }
  // A disk once encrypted stays so: a change that does not name the key keeps it.
  if (account.disk_key.empty()) return;
  std::string disk_key;
  ProtectPassword(account.disk_key, disk_key);
  WriteSetting(AccountKey(kDiskKey, account.id), disk_key);
}

// Raise on failure, for the caller's transaction and guard.
void AccountStore::WriteSetting(const std::string& key, const std::string& value) {
  // Delete and insert leave one row for the key whether or not it existed. They need the caller's
  // transaction: if the insert failed alone, the old value would be lost.
  db_.Execute("delete from setting where key=?", {key});
  db_.Execute("insert into setting(key, value) values(?, ?)", {key, value});
}

// A missing row and a stored empty value look the same to the caller.
std::string AccountStore::ReadSetting(const std::string& key) {
  SqlQuery query = db_.Query("select value from setting where key=?", {key});
  return query.Eof() ? std::string() : query.Text(0);
}

// Needs account.id to be set, since each key is built from it.
void AccountStore::ReadSignIn(AccountInfo& account) {
  const std::string method = ReadSetting(AccountKey(kSignIn, account.id));
  if (!method.empty()) account.sign_in = method;
  account.token_command = ReadSetting(AccountKey(kTokenCommand, account.id));
  account.oauth = ReadSetting(AccountKey(kOAuth, account.id));
  const std::string disk_key = ReadSetting(AccountKey(kDiskKey, account.id));
  // A key that cannot be unsealed leaves the disk closed rather than plain: the engine refuses
  // to run an account whose key it cannot read.
  if (!disk_key.empty() && !PasswordVault().Unprotect(disk_key, account.disk_key))
    account.disk_key = "unreadable";
}

bool AccountStore::SetDefaultAccount(int id) {
  return Guarded("SetDefaultAccount", false, [&] {
    // One statement marks the chosen row and clears the others: with ids 1, 2 and 3, choosing 2
    // gives 0, 1, 0. An unknown id leaves no default at all.
    db_.Execute("update account set is_default=(id=?)", {id});
    return true;
  });
}

// Deleting an id that does not exist counts as success; failing to read the accounts does not.
bool AccountStore::DelAccount(int id) {
  std::vector<AccountInfo> accounts;
  if (!GetAccount(accounts)) return false;
  bool found = false;
  for (const AccountInfo& account : accounts) found = found || account.id == id;
  if (!found) return true;
  return Guarded("DelAccount", false, [&] {
    SqlTransaction transaction(db_);
    db_.Execute("delete from account where id=?", {id});
    for (const char* table : Catalog::kAccountTables)
      db_.Execute(SqlFormat("delete from %s where account_id=?", table), {id});
    // Setting rows have no account_id column, the id being part of the key text, so they are
    // deleted key by key.
    for (const char* name :
         {kUidValidity,   kRequireTls,     kAuthFailed,    kTableRefused,    kTableLimit,
          kSignIn,        kTokenCommand,   kOAuth,         kDiskKey,         kAppendLimit,
          kFreedBefore,   kFreedAfter,     kFreedAt,       kBudgetDown,      kBudgetUp,
          kBudgetDay,     kBudgetDownUsed, kBudgetUpUsed,  kTableUnreadable, kTablesSetAside,
          kMergeLost,     kMergeLostAt,    kMergeLostNote, kTablesWaiting,   kChangeSeq,
          kTableAppending})
      db_.Execute("delete from setting where key=?", {AccountKey(name, id)});
    transaction.Commit();
    return true;
  });
}

// Appends to `accounts` without clearing it, so callers pass an empty vector.
bool AccountStore::GetAccount(std::vector<AccountInfo>& accounts) {
  return Guarded("GetAccount", false, [&] {
    PasswordVault vault;
    for (SqlQuery query = db_.Query("select * from account;"); !query.Eof(); query.Next()) {
      AccountInfo account;
      account.host = query.Text("host");
      account.port = query.Int("port");
      account.user = query.Text("user");
      // An account whose password cannot be unsealed is logged but still listed, so it can still
      // be found, updated or deleted.
      if (!vault.Unprotect(query.Text("pwd"), account.pwd))
        VLOG(LOG_ERROR, "GetAccount cannot unprotect the password of %s", account.user.c_str());
      account.ssl_flag = query.Int("ssl_flag");
      account.is_default = query.Int("is_default");
      account.part_size = query.Int("part_size");
      account.id = query.Int("id");
      ReadSignIn(account);
      accounts.push_back(account);
    }
    return true;
  });
}

// False means either no such user or a failed read; `account` is untouched in both cases.
bool AccountStore::GetAccountByUser(const std::string& user, AccountInfo& account) {
  std::vector<AccountInfo> accounts;
  if (!GetAccount(accounts)) return false;
  for (const AccountInfo& candidate : accounts) {
    if (candidate.user == user) {
      account = candidate;
      return true;
    }
  }
  return false;
}

bool AccountStore::SetAutoRun(int value) {
  return SetSetting("auto_run", std::to_string(value), "SetAutoRun");
}

bool AccountStore::SetSetting(const char* key, const std::string& value, const char* label) {
  return Guarded(label, false, [&] {
    // Needed even for a single setting, because WriteSetting runs two statements.
    SqlTransaction transaction(db_);
    WriteSetting(key, value);
    transaction.Commit();
    return true;
  });
}

std::string AccountStore::GetSetting(const char* key, const char* label) {
  std::string value;
  const bool read = Guarded(label, true, [&] {
    value = ReadSetting(key);
    return true;
  });
  return read ? value : std::string();
}

bool AccountStore::SetDownloadFolder(const std::string& path) {
  return SetSetting("down_path", path, "SetDownloadFolder");
}

std::string AccountStore::GetDownPath() { return GetSetting("down_path", "GetDownPath"); }

std::string AccountStore::GetProviderDomain() {
  std::string domain = GetSetting("provider_domain", "GetProviderDomain");
  return domain.empty() ? "qq.com" : domain;
}

std::string AccountStore::GetHomePage() { return GetSetting("home_page", "GetHomePage"); }

bool AccountStore::SetProviderDomain(const std::string& domain) {
  return SetSetting("provider_domain", domain, "SetProviderDomain");
}

int AccountStore::GetAutoRun() {
  int value = 0;
  const bool read = Guarded("GetAutoRun", false, [&] {
    SqlQuery query = db_.Query("select value from setting where key='auto_run'");
    if (!query.Eof()) value = query.Int(0);
    return true;
  });
  return read ? value : 0;
}

// Separates a failed read (false) from a missing value (true, with 0), which GetAccountState
// cannot do. The whole text must be a number: "12" gives 12, "12x" gives 0.
bool AccountStore::ReadAccountState(const char* name, int account_id, long long& value) {
  return Guarded("ReadAccountState", false, [&] {
    const std::string text = ReadSetting(AccountKey(name, account_id));
    char* end = nullptr;
    const long long number = strtoll(text.c_str(), &end, 10);
    value = !text.empty() && end != nullptr && *end == '\0' ? number : 0;
    return true;
  });
}

// Returns the account's lasting random number, drawn on first use, or 0 when it cannot be read or
// stored; an unsaved draw is never handed out.
int64_t AccountStore::GetOrigin() {
  long long origin = 0;
  if (!ReadAccountState(kOrigin, account_id_, origin)) return 0;  // never drawn twice
  if (origin > 0) return origin;
  std::random_device device;
  // The mask keeps the low 60 bits, so the result is never negative. 0 means "not drawn yet"
  // above, hence the change to 1.
  origin = ((static_cast<long long>(device()) << 30) ^ device()) & ((1LL << 60) - 1);
  if (origin == 0) origin = 1;
  return SetAccountState(kOrigin, account_id_, origin) ? origin : 0;
}

// The fallback covers a missing, empty or unreadable setting and text that is not wholly a number:
// with fallback 5, "12" gives 12 and "12x" gives 5.
long long AccountStore::GetIntSetting(const char* key, long long fallback) {
  std::string value = GetSetting(key, "GetIntSetting");
  if (value.empty()) return fallback;
  char* end = nullptr;
  long long number = strtoll(value.c_str(), &end, 10);
  return end != nullptr && *end == '\0' ? number : fallback;
}

bool AccountStore::SetIntSetting(const char* key, long long value) {
  return SetSetting(key, std::to_string(value), "SetIntSetting");
}

long long AccountStore::GetAccountState(const char* name, int account_id, long long fallback) {
  return GetIntSetting(AccountKey(name, account_id).c_str(), fallback);
}

// No row, an empty value or "0" means TLS is not required; any other text means it is.
bool AccountStore::RequiresTls(int account_id) {
  return Guarded("RequiresTls", true, [&] {
    SqlQuery query =
        db_.Query("select value from setting where key=?", {AccountKey(kRequireTls, account_id)});
    if (query.Eof()) return false;
    const std::string value = query.Text(0);
    return !value.empty() && value != "0";
  });
}

bool AccountStore::SetAccountState(const char* name, int account_id, long long value) {
  return SetIntSetting(AccountKey(name, account_id).c_str(), value);
}

// Gives a new account its root folder, named with a single backslash and with parent 0, and a
// table state that starts at version 0 without a uid. Runs inside AddAccount's transaction.
void AccountStore::CreateAccountRows(int id) {
  db_.Execute(
      "insert into folder(account_id, id, name, parent_id, full_name, state) "
      "values(?, ?, '\\', 0, '\\', 0)",
      {id, kRootFolderId});
  db_.Execute("insert into table_state(account_id, changes, uid, version) values(?, 0, '', 0)",
              {id});
}
