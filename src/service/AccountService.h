#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "catalog/AccountStore.h"
#include "catalog/Records.h"
#include "engine/DailyBudget.h"
#include "service/MergeNote.h"
#include "service/ServiceResult.h"

// The accounts of a program home and its settings, as both front ends use them: listed, found,
// proved by a login before they are saved, changed, removed. An account that was once reached
// over TLS never logs in without it again.
class ImapClient;
class OAuthTokens;
struct OAuthGrant;

class AccountService {
 public:
  explicit AccountService(UserNotifier* notifier = nullptr,
                          const ProgramHome& home = ProgramHome::Current())
      : home_(home), store_(0, notifier, home) {}

  // Keeps the home's catalog open while the result lives: the stores of a command share one
  // connection instead of opening their own.
  static std::shared_ptr<void> KeepCatalog(const ProgramHome& home = ProgramHome::Current()) {
    return StoreBase::Keep(home);
  }

  ServiceResult List(std::vector<AccountInfo>& accounts);
  // kNoAccount when no account has the address `user`.
  ServiceResult Find(const std::string& user, AccountInfo& account);
  // Reaches the account's server and logs in with its password; kConnection says why not.
  // `used_tls`: the session ran in TLS. `running` turning false ends the test early.
  // A sign-in method's name ("password", "plain", "login", "xoauth2", "oauthbearer"): known,
  // and whether it signs in with an access token rather than the password.
  static bool SignInMethod(const std::string& name, bool& uses_token);
  // `tokens` gives the access tokens of an account with an OAuth2 sign-in of its own.
  static ServiceResult TestLogin(const AccountInfo& account, bool require_tls, bool& used_tls,
                                 const std::atomic<bool>* running = nullptr,
                                 OAuthTokens* tokens = nullptr);
  // Adds the account (id 0; its id is set) or saves its changes; `tls_for_good` records that it
  // needs TLS from now on. Nothing is tested: see Set.
  ServiceResult Save(AccountInfo& account, bool tls_for_good);
  // TestLogin, then Save; a new address that exists already is kAccountExists.
  ServiceResult Set(AccountInfo& account, bool require_tls, bool* used_tls = nullptr);
  // Set for an account the user just signed in to with OAuth2: it keeps the grant's refresh
  // token as its secret and signs in with XOAUTH2 unless it names OAUTHBEARER.
  ServiceResult SetSignedIn(AccountInfo& account, const OAuthGrant& grant, bool require_tls,
                            bool* used_tls = nullptr);
  // Set for an encrypted disk: after the login, the disk's key is taken from its key message
  // with `passphrase`, or made and stored there when the disk has none yet. A wrong
  // passphrase (or a key message altered or not ours) is kDiskKey, and nothing is saved. A disk
  // whose mailbox holds messages but no key message is refused (kDiskKey) unless `key_line`
  // (an exported key) puts the key message back. A plain account (Set) added where the account
  // keeps only an encrypted disk is kEncryptedDisk.
  ServiceResult SetEncrypted(AccountInfo& account, const std::string& passphrase, bool require_tls,
                             bool* used_tls = nullptr, const std::string& key_line = "");
  // The disk's key wrapped under `passphrase`, as a key message holds it: what `key_line` takes.
  ServiceResult ExportDiskKey(const AccountInfo& account, const std::string& passphrase,
                              std::string& key_line);
  static constexpr const char* kKeyMissing =
      "the disk's key message is missing: its mailbox holds sealed files but no key; put the key "
      "back from an installation that has the disk (velquor-cli account key export FILE, then "
      "account add ... --encrypt --key-file FILE)";
  // Wraps the disk's key under `fresh` in place of `current`: the files stay as they are.
  ServiceResult ChangePassphrase(const AccountInfo& account, const std::string& current,
                                 const std::string& fresh);
  // Every row of the account goes; its messages stay in the mailbox (DiskService::Purge).
  ServiceResult Remove(int account_id);
  // The account used when none is named.
  ServiceResult MakeDefault(int account_id);

  // A read that fails says yes, so a broken catalog never lets a password go out in the clear.
  bool RequiresTls(int account_id) { return store_.RequiresTls(account_id); }
  // The server refused the password: the workers wait for a new one.
  bool PasswordRefused(int account_id);
  // This home has reached the account's mailbox once: its tree is the disk's.
  bool HasSynced(int account_id);
  // The size of the folder table the server last refused for its size (0: none) and its limit.
  long long RefusedTable(int account_id, long long& limit);
  // What keeps the disk from its usual course, as the last runs recorded it.
  struct DiskState {
    long long tables_set_aside = 0;  // folder tables this installation could not read
    long long tables_waiting = 0;    // changes and table pieces waiting for what they need
    bool table_unreadable = false;   // the table made here would not read back: not published
    std::string merge_lost;          // the path of the last file a merge could not keep
    MergeNote merge_lost_note = MergeNote::kNone;  // why; kNone: an earlier version's words,
                                                   // "PATH: why", stand in merge_lost
    long long merge_lost_at = 0;
    bool mailbox_full = false;  // the server refuses messages for the quota
    long long quota_used_kib = 0;
    long long quota_limit_kib = 0;
  };
  DiskState ReadDiskState(int account_id);
  // The bytes the account may move a day each way (MB; 0: no budget), and today's use.
  ServiceResult SetDailyBudget(int account_id, long long down_mb, long long up_mb);
  DailyBudget::Use DailyUse(int account_id);

  // `user` can name an account: a mail address ("name@domain") that is a safe path
  // component, since the account's files in the program home are named after it.
  static bool IsMailAddress(const std::string& user);

  // How many parts move at once, 1 to kMaxTransfers (kDefaultTransfers when unset).
  int Transfers();
  bool SetTransfers(int count);
  static constexpr int kDefaultTransfers = 4;
  static constexpr int kMaxTransfers = 8;
  // Files are copied into the program home before their upload (else cloned or linked).
  bool StagedCopy();
  bool SetStagedCopy(bool on);

  long long IntSetting(const char* key, long long fallback) {
    return store_.GetIntSetting(key, fallback);
  }
  bool SetIntSetting(const char* key, long long value) { return store_.SetIntSetting(key, value); }
  bool AutoRun() { return store_.GetAutoRun() == 1; }
  bool SetAutoRun(bool on) { return store_.SetAutoRun(on ? 1 : 0); }
  std::string DownloadFolder() { return store_.GetDownPath(); }
  bool SetDownloadFolder(const std::string& path) { return store_.SetDownloadFolder(path); }
  std::string HomePage() { return store_.GetHomePage(); }

 private:
  static std::string ServerWords(const ImapClient& client);
  ServiceResult Prove(AccountInfo& account, bool require_tls, bool* used_tls, OAuthTokens* tokens,
                      const std::string* passphrase = nullptr, const std::string& key_line = "");
  static ServiceResult LogIn(ImapClient& client, const AccountInfo& account, bool require_tls,
                             bool& used_tls, const std::atomic<bool>* running, OAuthTokens* tokens);
  // On the logged-in session: kEncryptedDisk when the account keeps an encrypted disk and no
  // plain one.
  static ServiceResult NotOnlyEncrypted(ImapClient& client, const AccountInfo& account);
  // Logs in and selects the encrypted disk's mailbox.
  static ServiceResult OpenKeyMailbox(ImapClient& client, const AccountInfo& account,
                                      bool require_tls, OAuthTokens* tokens);
  ServiceResult UnlockDisk(AccountInfo& account, const std::string& passphrase, bool require_tls,
                           OAuthTokens* tokens, const std::string& key_line);
  bool TakeProviderLimits(const AccountInfo& account);
  ServiceResult Done(bool ok) { return ServiceResult::Catalog(ok, store_.last_error()); }

  ProgramHome home_;
  AccountStore store_;
};
