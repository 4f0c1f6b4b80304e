#include "service/AccountService.h"

#include "mail/ImapClient.h"

ServiceResult AccountService::List(std::vector<AccountInfo>& accounts) {
  return Done(store_.GetAccount(accounts));
}

ServiceResult AccountService::Find(const std::string& user, AccountInfo& account) {
  if (store_.GetAccountByUser(user, account)) return {};
  return ServiceResult::Failed(ServiceCode::kNoAccount, user);
}

ServiceResult AccountService::TestLogin(const AccountInfo& account, bool require_tls,
                                        bool& used_tls, const std::atomic<bool>* running) {
  ImapClient client;
  client.connection().running = running;
  client.require_tls = require_tls;
  const bool ok = client.Connect(account.host, account.port, account.ssl_flag != 0) &&
                  client.Login(account.user, account.pwd);
  used_tls = ok && client.used_tls();
  if (ok) return {};
  return ServiceResult::Unreached(client.error() != NetError::kNone ? client.error()
                                                                    : NetError::kLoginRefused);
}

ServiceResult AccountService::Save(AccountInfo& account, bool tls_for_good) {
  const bool saved = account.id == 0 ? store_.AddAccount(account) : store_.UpdateAccount(account);
  return Done(saved &&
              (!tls_for_good || store_.SetAccountState(AccountStore::kRequireTls, account.id, 1)));
}

ServiceResult AccountService::Set(AccountInfo& account, bool require_tls, bool* used_tls) {
  AccountInfo existing;
  if (account.id == 0 && store_.GetAccountByUser(account.user, existing))
    return ServiceResult::Failed(ServiceCode::kAccountExists, account.user);
  require_tls = require_tls || (account.id != 0 && store_.RequiresTls(account.id));
  bool tls = false;
  ServiceResult login = TestLogin(account, require_tls, tls);
  if (used_tls != nullptr) *used_tls = tls;
  if (!login.ok()) return login;
  return Save(account, tls || require_tls);
}

ServiceResult AccountService::Remove(int account_id) { return Done(store_.DelAccount(account_id)); }

ServiceResult AccountService::MakeDefault(int account_id) {
  return Done(store_.SetDefaultAccount(account_id));
}

bool AccountService::PasswordRefused(int account_id) {
  return store_.GetAccountState(AccountStore::kAuthFailed, account_id) != 0;
}

bool AccountService::HasSynced(int account_id) {
  return store_.GetAccountState(AccountStore::kUidValidity, account_id) != 0;
}

long long AccountService::RefusedTable(int account_id, long long& limit) {
  limit = store_.GetAccountState(AccountStore::kTableLimit, account_id);
  return store_.GetAccountState(AccountStore::kTableRefused, account_id);
}
