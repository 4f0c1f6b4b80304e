/*
 * Keeps the state that one account's workers and sessions share, and decides when a session may
 * log in or transfer. A transfer goes through EnsureTransferSession, which leaves the pause, the
 * login and the choice of mailbox to EnsureMailbox. What the server answers comes back through
 * Pause, NoteMailboxFull and NoteAppendLimit and changes what later calls allow. A refused login,
 * the need for TLS, a full mailbox and the message limit are also written to the AccountStore.
 * Observers are called on the thread that made the change.
 */
#include "engine/EngineContext.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "app/Logger.h"
#include "app/Paths.h"
#include "catalog/CatalogStore.h"
#include "crypto/DiskCipher.h"
#include "engine/AccountSignIn.h"
#include "engine/Backoff.h"
#include "engine/DailyBudget.h"
#include "engine/OAuthTokens.h"
#include "mail/ImapClient.h"
#include "message/EmlStream.h"
#include "service/DiskObserver.h"
#include "service/TransferProgress.h"

void EngineContext::Pause(const ServerPause& pause) {
  if (pause.too_many_sessions) {
    // Only the count goes up: no pause is set, so the sessions already open go on working.
    ++sessions_refused;
    return;
  }
  long long ms = pause.ms;
  {
    std::lock_guard<std::mutex> guard(pause_lock_);
    const long long now = SteadyNow();
    // Asked again soon after the last pause: the server wants longer ones.
    if (now - pause_ended_ms_ > kQuietMs) pause_backoff_.Succeed();
    // The failure is counted before delay_ms is read, so a request without a length of its own
    // gets the delay that belongs to this request. A length the server names is used as it is.
    pause_backoff_.Fail(now);
    if (ms <= 0) ms = pause_backoff_.delay_ms();
    // A shorter request never cuts a running pause: with 60000 ms still to go, a request for 5000
    // ms leaves the end where it was. The quiet time above is measured from this end, so a request
    // during a pause always counts as a repeat.
    paused_until_ms_ = std::max(paused_until_ms_.load(), now + ms);
    pause_ended_ms_ = paused_until_ms_;
  }
  VLOG(LOG_ERROR, "%s: the server asked for a pause; nothing is sent for %lld ms",
       account.user.c_str(), ms);
  SetConnection(NetError::kThrottled);
}

bool EngineContext::Paused() {
  long long until = paused_until_ms_.load();
  if (until == 0) return false;
  if (SteadyNow() < until) return true;
  // Clears only the end that was read above. If another thread has set a later pause meanwhile,
  // the exchange fails and the throttled state stays; an error of another kind reported since is
  // left alone too.
  if (paused_until_ms_.compare_exchange_strong(until, 0) &&
      last_error.load() == NetError::kThrottled)
    SetConnection(NetError::kNone);
  return false;
}

bool EngineContext::EnsureMailbox(ImapClient& client) {
  if (!client.on_pause) client.on_pause = [this](const ServerPause& pause) { Pause(pause); };
  // Asked before IsConnected, so a session that is already open is held back by a pause as well.
  if (Paused()) return false;
  if (client.IsConnected()) return true;
  std::unique_lock<std::mutex> guard(login_lock_);
  Backoff& backoff = login_backoff_;
  if (auth_failed || !running || !backoff.Ready(SteadyNow())) return false;
  client.connection().running = &running;
  client.connection().factory = transport_factory;
  client.require_tls = require_tls;
  if (!account.oauth.empty() && account.token_command.empty() && !oauth_tokens)
    oauth_tokens = OAuthTokens::ForAccount(account, home);
  // A copy taken under the lock, because the login below may run without it; the copy keeps the
  // tokens alive for that time.
  const std::shared_ptr<OAuthTokens> tokens = oauth_tokens;
  // While logins succeed, the sessions log in side by side (each costs several round trips);
  // after a failure, one at a time.
  if (backoff.delay_ms() == 0) guard.unlock();
  bool ok = false;
  {
    PhaseScope connecting(phase, EnginePhase::kConnecting);
    ok = AccountSignIn::Open(client, account, tokens.get()) && SelectMailbox(client, mailbox());
  }
  // The backoff and the count of failed logins are shared by the sessions, so the lock is taken
  // again before the result is recorded.
  if (!guard.owns_lock()) guard.lock();
  if (ok && client.used_tls() && !require_tls) {
    // A server that spoke TLS once must not be talked out of it by whoever sits between.
    require_tls = true;
    if (!AccountStore(account.id, notifier, home)
             .SetAccountState(AccountStore::kRequireTls, account.id, 1))
      VLOG(LOG_ERROR, "%s: TLS is required for this run; the catalog could not record it",
           account.user.c_str());
  }
  if (ok) {
    backoff.Succeed();
    failed_logins = 0;
    SetConnection(NetError::kNone);
    NoteAppendLimit(static_cast<long long>(client.append_limit()));
    return true;
  }
  // Both are read before Close, so that closing the client cannot change the reason judged below.
  const NetError error = client.error();
  const bool crowded = client.last_pause().too_many_sessions;
  client.Close();
  // Refused for the number of sessions: the pool keeps fewer from now on; the account did not
  // fail, and the other sessions must not wait.
  if (error == NetError::kCancelled || crowded) return false;
  SetConnection(error);
  // A refused password and a revoked grant wait for the user; a refused token is not the
  // user's to mend (the command or the grant gives a new one), so it is tried again like any
  // failure.
  const bool revoked = error == NetError::kSignInAgain;
  if (revoked || (error == NetError::kAuthFailed && !UsesToken())) {
    auth_failed = true;
    if (!AccountStore(account.id, notifier, home)
             .SetAccountState(AccountStore::kAuthFailed, account.id,
                              revoked ? AccountStore::kGrantRevoked : 1))
      VLOG(LOG_ERROR, "%s: the refusal could not be recorded; the next run tries again",
           account.user.c_str());
    VLOG(LOG_ERROR, "%s: %s; no login until the account is changed", account.user.c_str(),
         revoked ? "the provider revoked the sign-in" : "the server refused the password");
    return false;
  }
  // Once this gives a delay, later logins keep the lock throughout and go one at a time until one
  // succeeds.
  backoff.Fail(SteadyNow());
  ++failed_logins;
  VLOG(LOG_ERROR, "%s: %s; next try in %lld ms", account.user.c_str(), NetErrorEnglish(error),
       backoff.delay_ms());
  return false;
}

// With a cipher the catalog holds blinded digests, so a plain MD5 must pass through here before it
// is compared with a stored one, as DownloadWorker does for a finished file.
std::string EngineContext::StoredDigest(const std::string& md5) const {
  return cipher ? cipher->BlindDigest(md5) : md5;
}

const char* EngineContext::MailboxOf(const AccountInfo& account) {
  return account.disk_key.empty() ? kMailbox : DiskCipher::kMailbox;
}

bool EngineContext::SelectMailbox(ImapClient& client, const char* mailbox) {
  if (client.Select(mailbox)) return true;
  // Another session may make it at the same moment: its CREATE's refusal is no failure.
  if (!client.Create(mailbox)) VLOG(LOG_DEBUG, "create: %s", client.last_answer().c_str());
  return client.Select(mailbox);
}

void EngineContext::NoteMailboxFull(ImapClient& client, bool table) {
  long long used = 0, limit = 0;
  // Without an answer on the quota both stay 0, and the check below then takes the mailbox as
  // full.
  if (!client.GetQuota(mailbox(), used, limit)) used = limit = 0;
  // A part larger than the room left fails alone; the mailbox is full when little is left
  // (under a megabyte, or a tenth of a small quota) or even a folder table found no room.
  if (!table && limit > 0 && !LittleRoom(used, limit)) {
    VLOG(LOG_WARNING, "%s: a part found no room (%lld of %lld KiB used)", account.user.c_str(),
         used, limit);
    return;
  }
  quota_used_kib = used;
  quota_limit_kib = limit;
  // Set before the flag goes up, since MayOfferTable reads it once the flag is set. Each new
  // refusal starts the wait again.
  full_since_ms = SteadyNow();
  if (!mailbox_full.exchange(true))
    VLOG(LOG_ERROR, "%s: the mailbox is full (%lld of %lld KiB used)", account.user.c_str(), used,
         limit);
  AccountStore store(account.id, notifier, home);
  if (!store.SetAccountState(AccountStore::kMailboxFull, account.id, 1) ||
      !store.SetAccountState(AccountStore::kQuotaUsed, account.id, used) ||
      !store.SetAccountState(AccountStore::kQuotaLimit, account.id, limit))
    VLOG(LOG_WARNING, "the full mailbox is not recorded for the status");
}

// Under a megabyte, or a tenth of a small quota.
bool EngineContext::LittleRoom(long long used_kib, long long limit_kib) {
  // Of 5120 KiB the threshold is 512, so 4700 used (420 left) is little room; from 10240 KiB
  // upwards it stays at 1024. An unknown limit (0) never counts as little.
  return limit_kib > 0 && limit_kib - used_kib < std::min<long long>(limit_kib / 10, 1024);
}

void EngineContext::RecheckMailboxRoom(ImapClient& client) {
  if (!mailbox_full.load()) return;
  long long used = 0, limit = 0;
  // If the quota cannot be read, room is assumed and the flag is cleared; the next refusal can
  // raise it again.
  if (client.GetQuota(mailbox(), used, limit) && LittleRoom(used, limit)) {
    quota_used_kib = used;
    VLOG(LOG_INFO, "%s: the mailbox is still full (%lld of %lld KiB used)", account.user.c_str(),
         used, limit);
    return;
  }
  NoteMailboxRoom();
}

void EngineContext::NoteMailboxRoom() {
  // The exchange lets one caller through for each full spell, so the log and the catalog get it
  // once.
  if (!mailbox_full.exchange(false)) return;
  VLOG(LOG_INFO, "%s: the mailbox has room again", account.user.c_str());
  if (!AccountStore(account.id, notifier, home)
           .SetAccountState(AccountStore::kMailboxFull, account.id, 0))
    VLOG(LOG_WARNING, "the mailbox's room is not recorded for the status");
}

bool EngineContext::MayOfferTable() const {
  return !mailbox_full || SteadyNow() - full_since_ms >= kFullRetryMs;
}

void EngineContext::NoteAppendLimit(long long limit, bool taught) {
  if (limit <= 0) return;
  AccountStore store(account.id, notifier, home);
  const long long known = store.GetAccountState(AccountStore::kAppendLimit, account.id, 0);
  // A `taught` limit can only lower a known one: with 20000000 recorded, 30000000 is dropped and
  // 10000000 is stored. Otherwise any different positive limit replaces the old one.
  if (known == limit || (taught && known > 0 && known < limit)) return;
  if (!store.SetAccountState(AccountStore::kAppendLimit, account.id, limit))
    VLOG(LOG_WARNING, "%s: the server's message limit could not be recorded", account.user.c_str());
}

// Without a budget nothing is held back: this is false and TakeBudget is true.
bool EngineContext::BudgetSpent(bool upload) const { return budget && budget->Spent(upload); }

bool EngineContext::TakeBudget(bool upload, long long part_bytes) const {
  // The provider counts the message, whose base64 lines make it a third larger.
  return !budget || budget->Take(upload, EmlStream::EncodedLength(part_bytes));
}

bool EngineContext::UsesToken() const {
  SaslSignIn::Method method = SaslSignIn::Method::kPassword;
  // A sign-in that cannot be parsed counts as a password, so its refusal stops further logins in
  // EnsureMailbox.
  return SaslSignIn::Parse(account.sign_in, method) && SaslSignIn::UsesToken(method);
}

// UIDs hold only under one UIDVALIDITY, so a session that selected the mailbox under another value
// must not transfer. A 0 on either side means not known yet and passes.
bool EngineContext::EnsureTransferSession(ImapClient& client) {
  auto current = [&] {
    const unsigned long long known = mailbox_validity;
    return known == 0 || client.uidvalidity() == 0 || client.uidvalidity() == known;
  };
  if (!EnsureMailbox(client)) return false;
  if (current()) return true;
  // Closing is what makes the next EnsureMailbox select again; an open session would be returned
  // as it is. With 7 known and 5 on the session, one new login is tried, and a second mismatch
  // gives false.
  client.Close();
  if (!EnsureMailbox(client)) return false;
  return current();
}

bool EngineContext::RefreshTree() {
  CatalogStore store(account.id, notifier, home);
  const uint64_t before = tree.generation();
  const bool rebuilt = tree.Rebuild(store);
  // Judged by the generation, not by Rebuild's result, so observers hear only of a tree that
  // changed.
  if (tree.generation() != before) TreeChanged();
  return rebuilt;
}

template <class Call>
void EngineContext::Tell(const Call& call) {
  // Held during the calls: an observer must not add or remove observers, or cause another notice,
  // from inside its callback, or the thread locks itself out.
  std::lock_guard<std::mutex> guard(observers_lock_);
  for (DiskObserver* observer : observers_) call(*observer);
}

void EngineContext::AddObserver(DiskObserver* observer) {
  std::lock_guard<std::mutex> guard(observers_lock_);
  observers_.push_back(observer);
}

void EngineContext::RemoveObserver(DiskObserver* observer) {
  // Waits for a notice in progress, so once this returns the observer is no longer called and may
  // be destroyed.
  std::lock_guard<std::mutex> guard(observers_lock_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void EngineContext::PartMoved(const FinishedTransfer& part) {
  // Recorded first, so that an observer reading the progress in its callback finds this part in
  // it.
  progress->RecordPart(part);
  Tell([&](DiskObserver& observer) { observer.PartMoved(part); });
}

void EngineContext::FileEnded(const FinishedTransfer& file) {
  progress->RecordFinished(file);
  Tell([&](DiskObserver& observer) { observer.FileEnded(file); });
}

void EngineContext::FileQueued(const std::string& disk_path, bool upload) {
  Tell([&](DiskObserver& observer) { observer.FileQueued(disk_path, upload); });
}

void EngineContext::TreeChanged() {
  Tell([](DiskObserver& observer) { observer.TreeChanged(); });
}

void EngineContext::Idle() {
  Tell([](DiskObserver& observer) { observer.Idle(); });
}

void EngineContext::SetConnection(NetError error) {
  // A repeated state is not told again; the exchange sets and compares in one step.
  if (last_error.exchange(error) == error) return;
  Tell([&](DiskObserver& observer) { observer.ConnectionChanged(error); });
}

std::string EngineContext::StagingPathOf(const std::string& disk_path) const {
  // No separator is put between user and path, so `disk_path` has to bring its own.
  return home.StagingPath(account.user + disk_path);
}

std::string EngineContext::NewStagingPath() const {
  const std::string dir = home.StagingPath(account.user) + "/queue";
  CreatePrivateDirectoryTree(dir);
  // One generator a thread, so no lock is needed. The name is 16 hex digits, which with the
  // closing null take 17 of the 24 bytes; no file is made here, so nothing but its randomness
  // keeps the name apart from others.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char name[24];
  snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(random()));
  return dir + "/" + name;
}
