/*
 * Tries an account on its server with a client that lives only for the call, and writes it to the
 * catalog only if the login passed. Run leaves its outcome in error_ and used_tls_; Save reads
 * used_tls_, so it must follow a Run on the same object.
 */
#include "engine/AccountCheck.h"

#include "catalog/AccountStore.h"
#include "mail/ImapClient.h"

bool AccountCheck::Run(const AccountInfo& account, bool require_tls,
                       const std::atomic<bool>* running) {
  ImapClient client;
  client.connection().running = running;
  client.require_tls = require_tls;
  bool ok = client.Connect(account.host, account.port, account.ssl_flag != 0) &&
            client.Login(account.user, account.pwd);
  error_ = ok ? NetError::kNone : client.error();
  // A failed login must not leave kNone, which CheckAndSave's callers take to mean that the
  // catalog refused.
  if (!ok && error_ == NetError::kNone) error_ = NetError::kLoginRefused;
  used_tls_ = ok && client.used_tls();
  return ok;
}

bool AccountCheck::RememberTls(AccountStore& store, int account_id, bool require_tls) const {
  return !(used_tls_ || require_tls) ||
         store.SetAccountState(AccountStore::kRequireTls, account_id, 1);
}

bool AccountCheck::CheckAndSave(AccountStore& store, AccountInfo& account, bool require_tls,
                                const std::atomic<bool>* running) {
  return Run(account, require_tls, running) && Save(store, account, require_tls);
}

bool AccountCheck::Save(AccountStore& store, AccountInfo& account, bool require_tls) const {
  const bool saved = account.id == 0 ? store.AddAccount(account) : store.UpdateAccount(account);
  return saved && RememberTls(store, account.id, require_tls);
}
