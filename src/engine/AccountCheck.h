#pragma once

#include <atomic>

#include "catalog/Records.h"
#include "mail/NetError.h"

class AccountStore;

// What both front ends do before they save an account: reach its server and log in with its
// password, and remember whether the session ran in TLS so that the account never logs in
// without it again.
class AccountCheck {
 public:
  // True when the server took the password; otherwise error() names why.
  bool Run(const AccountInfo& account, bool require_tls,
           const std::atomic<bool>* running = nullptr);
  NetError error() const { return error_; }
  bool used_tls() const { return used_tls_; }
  // Records, for a saved account, that it must use TLS from now on (when it did or was asked to).
  // False when the catalog could not record it.
  [[nodiscard]] bool RememberTls(AccountStore& store, int account_id, bool require_tls) const;
  // Run, then adds the account (id 0; its id is set) or saves its changes, and remembers its
  // TLS. False when the login failed (error() names why) or the catalog refused (saved() false
  // with error() kNone).
  bool CheckAndSave(AccountStore& store, AccountInfo& account, bool require_tls,
                    const std::atomic<bool>* running = nullptr);
  // The saving half of CheckAndSave, after a Run that passed.
  bool Save(AccountStore& store, AccountInfo& account, bool require_tls) const;

 private:
  NetError error_ = NetError::kNone;
  bool used_tls_ = false;
};
