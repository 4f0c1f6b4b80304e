/*
 * Signs in to mail accounts over IMAP and keeps what the server accepted in the account store.
 * Set, SetSignedIn and SetEncrypted prepare the account and its tokens, then meet in Prove, which
 * logs in, unlocks or checks the disk and then calls Save, so a refused account is not written. An
 * encrypted disk's key lies wrapped in a message of the DiskCipher mailbox: UnlockDisk finds or
 * creates it, and ChangePassphrase replaces it. The remaining methods read and write account state
 * and settings through the shared store_. Failures come back as a ServiceResult with a code and
 * often the server's own words.
 */
#include "service/AccountService.h"

#include <algorithm>
#include <cctype>

#include "crypto/DiskCipher.h"
#include "engine/AccountSignIn.h"
#include "engine/ConnectionPool.h"
#include "engine/DailyBudget.h"
#include "engine/EngineContext.h"
#include "engine/KeyMessage.h"
#include "engine/OAuthTokens.h"
#include "engine/RemoteInput.h"
#include "engine/StagedSource.h"
#include "engine/SyncEngine.h"
#include "mail/ImapClient.h"
#include "service/OAuthSignIn.h"
#include "service/ProviderPresets.h"

ServiceResult AccountService::List(std::vector<AccountInfo>& accounts) {
  return Done(store_.GetAccount(accounts));
}

ServiceResult AccountService::Find(const std::string& user, AccountInfo& account) {
  if (store_.GetAccountByUser(user, account)) return {};
  return ServiceResult::Failed(ServiceCode::kNoAccount, user);
}

// What the server answered a refused sign-in, and the reason a token refusal gave, as one line
// of printable text: the server's own words are shown beside ours.
std::string AccountService::ServerWords(const ImapClient& client) {
  std::string words = client.last_answer();
  const size_t space = words.find(' ');
  // A tag here is 'A' and a digit: "A12 NO denied" has its first space at 3, so four characters go
  // and "NO denied" is left. An answer without such a tag keeps its first word.
  const bool tagged =
      words.size() > 1 && words[0] == 'A' && std::isdigit(static_cast<unsigned char>(words[1]));
  if (tagged && space != std::string::npos) words.erase(0, space + 1);
  if (!client.challenge_reason().empty()) words += " (" + client.challenge_reason() + ")";
  // Line ends and other control bytes become spaces, so the text stays on one line. The cast
  // matters: where char is signed, bytes from 0x80 up would compare as negative and be blanked
  // too, which would destroy UTF-8 text.
  for (char& c : words)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return words.substr(0, 300);
}

bool AccountService::SignInMethod(const std::string& name, bool& uses_token) {
  SaslSignIn::Method method = SaslSignIn::Method::kPassword;
  // An unknown name returns false and leaves uses_token as the caller set it.
  if (!SaslSignIn::Parse(name, method)) return false;
  uses_token = SaslSignIn::UsesToken(method);
  return true;
}

ServiceResult AccountService::TestLogin(const AccountInfo& account, bool require_tls,
                                        bool& used_tls, const std::atomic<bool>* running,
                                        OAuthTokens* tokens) {
  ImapClient client;
  return LogIn(client, account, require_tls, used_tls, running, tokens);
}

ServiceResult AccountService::LogIn(ImapClient& client, const AccountInfo& account,
                                    bool require_tls, bool& used_tls,
                                    const std::atomic<bool>* running, OAuthTokens* tokens) {
  // The stop flag and the TLS demand have to be on the client before Open, which makes the
  // connection. `running` may be null, as it is when Prove calls.
  client.connection().running = running;
  client.require_tls = require_tls;
  const bool ok = AccountSignIn::Open(client, account, tokens);
  // Tells of TLS for a successful sign-in alone: one refused over TLS reports false.
  used_tls = ok && client.used_tls();
  if (ok) return {};
  // With no network error on the client the connection itself held, so the failure counts as a
  // refused login.
  ServiceResult refused = ServiceResult::Unreached(
      client.error() != NetError::kNone ? client.error() : NetError::kLoginRefused);
  refused.detail = ServerWords(client);
  return refused;
}

ServiceResult AccountService::Save(AccountInfo& account, bool tls_for_good) {
  // Id 0 marks an account not stored yet. The steps below use account.id, so they rely on
  // AddAccount having filled it in.
  const bool saved = account.id == 0 ? store_.AddAccount(account) : store_.UpdateAccount(account);
  // The steps stop at the first that fails. The TLS flag is set here but not cleared: a false
  // tls_for_good leaves a stored 1 as it is.
  return Done(saved &&
              (!tls_for_good || store_.SetAccountState(AccountStore::kRequireTls, account.id, 1)) &&
              TakeProviderLimits(account));
}

// An account of a known provider starts with what the provider takes (an account saved before
// these were known gets them at its next change); a budget the user set stays, and the
// server's own APPENDLIMIT replaces the message size.
bool AccountService::TakeProviderLimits(const AccountInfo& account) {
  const ProviderPreset* preset = ProviderPresets::ForAddress(account.user, false);
  // An address without a preset is no failure: there is just nothing to fill in.
  if (preset == nullptr) return true;
  const int id = account.id;
  const bool limit_known = store_.GetAccountState(AccountStore::kAppendLimit, id, 0) > 0;
  // The default is -1, not 0, so that a stored budget of 0 counts as set and is not overwritten.
  const bool budget_set = store_.GetAccountState(AccountStore::kBudgetDown, id, -1) >= 0;
  // Each half succeeds when its value is already there or could be written; a preset append_limit
  // of 0 means there is none to store. The download budget alone decides whether both directions
  // are written, as SetLimits takes the two together.
  return (limit_known || preset->append_limit == 0 ||
          store_.SetAccountState(AccountStore::kAppendLimit, id, preset->append_limit)) &&
         (budget_set || DailyBudget::SetLimits(
                            store_, id, static_cast<long long>(preset->daily_down_mb) * kBytesPerMb,
                            static_cast<long long>(preset->daily_up_mb) * kBytesPerMb));
}

ServiceResult AccountService::SetDailyBudget(int account_id, long long down_mb, long long up_mb) {
  return Done(
      DailyBudget::SetLimits(store_, account_id, down_mb * kBytesPerMb, up_mb * kBytesPerMb));
}

DailyBudget::Use AccountService::DailyUse(int account_id) {
  return DailyBudget::Read(store_, account_id);
}

ServiceResult AccountService::Set(AccountInfo& account, bool require_tls, bool* used_tls) {
  std::unique_ptr<OAuthTokens> tokens;
  // With a token command no OAuthTokens is made, and Prove gets null.
  if (!account.oauth.empty() && account.token_command.empty()) {
    tokens = OAuthTokens::ForAccount(account, home_);
    if (!tokens) return ServiceResult::Failed(ServiceCode::kSignIn, {}, "unknown " + account.oauth);
  }
  return Prove(account, require_tls, used_tls, tokens.get());
}

ServiceResult AccountService::SetSignedIn(AccountInfo& account, const OAuthGrant& grant,
                                          bool require_tls, bool* used_tls) {
  account.oauth = grant.provider;
  // The refresh token takes the password's place in the account. These fields change before the
  // login is tried, so after a failure the caller's account still holds them.
  account.pwd = grant.refresh_token;
  account.token_command.clear();
  bool uses_token = false;
  // A method that already takes a token is kept; an unknown one, or one that takes none, becomes
  // xoauth2.
  if (!SignInMethod(account.sign_in, uses_token) || !uses_token) account.sign_in = "xoauth2";
  std::unique_ptr<OAuthTokens> tokens = OAuthTokens::ForAccount(account, home_);
  if (!tokens) return ServiceResult::Failed(ServiceCode::kSignIn, {}, "unknown " + grant.provider);
  // Has to come before Prove, whose login is given this same object.
  tokens->Hold(grant.access_token, grant.expires_in);
  return Prove(account, require_tls, used_tls, tokens.get());
}

ServiceResult AccountService::SetEncrypted(AccountInfo& account, const std::string& passphrase,
                                           bool require_tls, bool* used_tls,
                                           const std::string& key_line) {
  // Prove tests the pointer, not the text, so even an empty passphrase takes the encrypted path.
  return Prove(account, require_tls, used_tls, nullptr, &passphrase, key_line);
}

ServiceResult AccountService::ExportDiskKey(const AccountInfo& account,
                                            const std::string& passphrase, std::string& key_line) {
  // Works from the key in the account, without a connection. The line it produces is what
  // SetEncrypted takes as key_line to put the key back.
  const std::shared_ptr<const DiskCipher> cipher = DiskCipher::FromText(account.disk_key);
  if (!cipher) return ServiceResult::Failed(ServiceCode::kDiskKey, {}, "the disk is not encrypted");
  if (!cipher->key().Wrap(passphrase, DiskKey::Cost{}, key_line))
    return ServiceResult::Failed(ServiceCode::kDiskKey, {}, "the key could not be wrapped");
  return {};
}

ServiceResult AccountService::NotOnlyEncrypted(ImapClient& client, const AccountInfo& account) {
  // With 12 messages in the encrypted mailbox and none in the plain one the account is refused;
  // with 12 and 3 it passes. An encrypted mailbox that cannot be selected counts as absent. The
  // client is left on another mailbox than before.
  if (!client.Select(DiskCipher::kMailbox) || client.exists() <= 0) return {};
  if (client.Select(EngineContext::kMailbox) && client.exists() > 0) return {};  // both disks
  return ServiceResult::Failed(ServiceCode::kEncryptedDisk, account.user);
}

ServiceResult AccountService::OpenKeyMailbox(ImapClient& client, const AccountInfo& account,
                                             bool require_tls, OAuthTokens* tokens) {
  client.require_tls = require_tls;
  // On success the key mailbox stays selected, which the callers' KeyMessage::Find and
  // UnlockDisk's use of exists() depend on.
  if (AccountSignIn::Open(client, account, tokens) &&
      EngineContext::SelectMailbox(client, DiskCipher::kMailbox))
    return {};
  ServiceResult failed = ServiceResult::Unreached(
      client.error() != NetError::kNone ? client.error() : NetError::kLoginRefused);
  failed.detail = ServerWords(client);
  return failed;
}

ServiceResult AccountService::UnlockDisk(AccountInfo& account, const std::string& passphrase,
                                         bool require_tls, OAuthTokens* tokens,
                                         const std::string& key_line) {
  ImapClient client;
  if (ServiceResult opened = OpenKeyMailbox(client, account, require_tls, tokens); !opened.ok())
    return opened;
  std::string line, uid, error;
  // Below 0 the search failed, 0 means no key message. A failed search must not reach the block
  // below, or a second key could be made for a disk that has one.
  int found = KeyMessage::Find(client, line, uid);
  if (found == 0) {
    DiskKey made;
    // An exported key is stored exactly as given; Wrap fills this in just for a newly generated
    // one.
    std::string wrapped = key_line;
    if (!key_line.empty()) {
      // An exported key is put back only when the passphrase opens it.
      if (!DiskKey::Unwrap(passphrase, key_line, made, error))
        return ServiceResult::Failed(ServiceCode::kDiskKey, {}, "the key file: " + error);
    } else if (client.exists() > 0) {
      // Sealed files without their key: a new key would start a second disk nobody else sees.
      return ServiceResult::Failed(ServiceCode::kDiskKey, {}, kKeyMissing);
    } else if (!DiskKey::Generate(made) || !made.Wrap(passphrase, DiskKey::Cost{}, wrapped)) {
      return ServiceResult::Failed(ServiceCode::kDiskKey, {}, "no key could be made");
    }
    if (!KeyMessage::Store(client, DiskCipher::kMailbox, wrapped, account.user))
      return ServiceResult::Failed(ServiceCode::kDiskKey, {},
                                   "the key could not be stored: " + ServerWords(client));
    // Another installation may have made the disk's key at the same moment: the oldest wins.
    found = KeyMessage::Find(client, line, uid);
  }
  // Serves both searches: the first one, and the one repeated after storing.
  if (found < 0) return ServiceResult::Unreached(client.error());
  DiskKey key;
  // The key is taken from the message found, even right after one was made here, and `made` is
  // dropped. If another installation's message won, this passphrase has to open that one, or the
  // call fails.
  if (found == 0 || !DiskKey::Unwrap(passphrase, line, key, error))
    return ServiceResult::Failed(ServiceCode::kDiskKey, {},
                                 found == 0 ? "the disk's key message is gone" : error);
  // Set at the very end, so a failed unlock leaves the account's key as it was. Prove then saves
  // it.
  account.disk_key = key.Text();
  return {};
}

ServiceResult AccountService::ChangePassphrase(const AccountInfo& account,
                                               const std::string& current,
                                               const std::string& fresh) {
  const std::shared_ptr<const DiskCipher> cipher = DiskCipher::FromText(account.disk_key);
  if (!cipher) return ServiceResult::Failed(ServiceCode::kDiskKey, {}, "the disk is not encrypted");
  std::unique_ptr<OAuthTokens> tokens;
  if (!account.oauth.empty() && account.token_command.empty())
    tokens = OAuthTokens::ForAccount(account, home_);
  ImapClient client;
  if (ServiceResult opened =
          OpenKeyMailbox(client, account, store_.RequiresTls(account.id), tokens.get());
      !opened.ok())
    return opened;
  std::string line, uid, error;
  std::vector<std::string> others;
  // `others` receives the UIDs of further key messages, which are deleted together with the one in
  // use.
  const int found = KeyMessage::Find(client, line, uid, &others);
  if (found < 0) return ServiceResult::Unreached(client.error());
  DiskKey key;
  if (found == 0 || !DiskKey::Unwrap(current, line, key, error))
    return ServiceResult::Failed(ServiceCode::kDiskKey, {},
                                 found == 0 ? "the disk has no key message" : error);
  // Opening with the passphrase is not enough: without this check a different key would be wrapped
  // anew and stored as this disk's.
  if (!key.SameAs(cipher->key()))
    return ServiceResult::Failed(ServiceCode::kDiskKey, {},
                                 "the mailbox holds another disk's key: altered or not ours");
  std::string wrapped;
  // The key itself stays the same and just its wrapping changes, so sealed files and
  // account.disk_key need no update.
  if (!key.Wrap(fresh, DiskKey::Cost{}, wrapped))
    return ServiceResult::Failed(ServiceCode::kDiskKey, {}, "the key could not be wrapped");
  // The new message first: until the old one goes, the old passphrase still opens the disk.
  if (!KeyMessage::Store(client, DiskCipher::kMailbox, wrapped, account.user))
    return ServiceResult::Failed(ServiceCode::kDiskKey, {},
                                 "the key could not be stored: " + ServerWords(client));
  others.push_back(uid);
  // The list was gathered before the new message was stored, so it cannot name that one. A failure
  // has its own code because the new passphrase is already in place while old messages may remain.
  if (!client.DeleteMessages(others))
    return ServiceResult::Failed(ServiceCode::kMailboxKept, {}, ServerWords(client));
  return {};
}

ServiceResult AccountService::Prove(AccountInfo& account, bool require_tls, bool* used_tls,
                                    OAuthTokens* tokens, const std::string* passphrase,
                                    const std::string& key_line) {
  AccountInfo existing;
  // A duplicate is refused before any connection is made.
  if (account.id == 0 && store_.GetAccountByUser(account.user, existing))
    return ServiceResult::Failed(ServiceCode::kAccountExists, account.user);
  // A stored demand for TLS outlasts a change: a caller passing false still gets true here.
  require_tls = require_tls || (account.id != 0 && store_.RequiresTls(account.id));
  bool tls = false;
  ImapClient client;
  ServiceResult login = LogIn(client, account, require_tls, tls, nullptr, tokens);
  if (used_tls != nullptr) *used_tls = tls;
  if (!login.ok()) return login;
  if (passphrase != nullptr) {
    // UnlockDisk makes a second connection. If the first used TLS without being told to, this one
    // must use it as well, and Save then records that for good.
    ServiceResult unlocked = UnlockDisk(account, *passphrase, tls || require_tls, tokens, key_line);
    if (!unlocked.ok()) return unlocked;
  } else if (account.id == 0) {
    // Asked for new accounts alone; a change to a stored one skips it.
    ServiceResult plain = NotOnlyEncrypted(client, account);
    if (!plain.ok()) return plain;
  }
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
  // A UIDVALIDITY is nonzero in IMAP, so 0 is free to mean that none has been recorded.
  return store_.GetAccountState(AccountStore::kUidValidity, account_id) != 0;
}

AccountService::DiskState AccountService::ReadDiskState(int account_id) {
  DiskState state;
  state.tables_set_aside = store_.GetAccountState(AccountStore::kTablesSetAside, account_id);
  state.tables_waiting = store_.GetAccountState(AccountStore::kTablesWaiting, account_id);
  state.table_unreadable = store_.GetAccountState(AccountStore::kTableUnreadable, account_id) != 0;
  state.merge_lost = store_.GetAccountText(AccountStore::kMergeLost, account_id);
  state.merge_lost_at = store_.GetAccountState(AccountStore::kMergeLostAt, account_id);
  state.merge_lost_note =
      MergeNoteOf(store_.GetAccountState(AccountStore::kMergeLostNote, account_id));
  state.mailbox_full = store_.GetAccountState(AccountStore::kMailboxFull, account_id) != 0;
  state.quota_used_kib = store_.GetAccountState(AccountStore::kQuotaUsed, account_id);
  state.quota_limit_kib = store_.GetAccountState(AccountStore::kQuotaLimit, account_id);
  return state;
}

long long AccountService::RefusedTable(int account_id, long long& limit) {
  limit = store_.GetAccountState(AccountStore::kTableLimit, account_id);
  return store_.GetAccountState(AccountStore::kTableRefused, account_id);
}

// Changing either constant of a pair without the other stops the build.
static_assert(AccountService::kDefaultTransfers == ConnectionPool::kDefaultSize);
static_assert(AccountService::kMaxTransfers == ConnectionPool::kMaxSize);

int AccountService::Transfers() {
  // Clamped as long long before the cast: a stored 4294967297 gives kMaxTransfers, where narrowing
  // first would usually give 1. A stored 0 gives 1.
  return static_cast<int>(std::clamp<long long>(
      store_.GetIntSetting(SyncEngine::kTransfersSetting, kDefaultTransfers), 1, kMaxTransfers));
}

bool AccountService::SetTransfers(int count) {
  return store_.SetIntSetting(SyncEngine::kTransfersSetting, std::clamp(count, 1, kMaxTransfers));
}

bool AccountService::StagedCopy() {
  return store_.GetIntSetting(StagedSource::kCopySetting, 0) != 0;
}

bool AccountService::SetStagedCopy(bool on) {
  return store_.SetIntSetting(StagedSource::kCopySetting, on ? 1 : 0);
}

bool AccountService::IsMailAddress(const std::string& user) {
  const size_t at = user.find('@');
  // Something must follow the first '@': "a@" has it at 1 with size 2 and fails, while "a@b" goes
  // on to IsSafeName.
  return at != std::string::npos && at + 1 != user.size() && RemoteInput::IsSafeName(user);
}
