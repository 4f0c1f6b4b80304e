#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/ProgramHome.h"
#include "catalog/Records.h"
#include "engine/WallClock.h"

class CatalogStore;
class ImapClient;
class UserNotifier;

// Keeps the mailbox to the live parts, deleting only on evidence every installation shares: of
// several messages of the same part of the same file one stays; the parts of files that a table
// marks let go (trash emptied or expired) or that this installation's own cancelled uploads left
// go at once; the parts of files that no table, trash entry, base or local change names go once
// the newest of them arrived on the server longer ago than the horizon (setting
// "orphan_grace_seconds", 30 days), which outlasts any pause of an installation still uploading
// before its table. Nothing is removed while a folder table of the mailbox is set aside: what
// this installation could not read may name those parts. Bounded work per pass.
//
// Download worker only, after a complete scan and a settled table pass.
class MailboxScrub {
 public:
  // `arrivals` caches the messages' arrival dates across passes of one engine.
  MailboxScrub(const AccountInfo& account, const ProgramHome& home, UserNotifier* notifier,
               std::map<std::string, int64_t>& arrivals)
      : account_(account), home_(home), notifier_(notifier), arrivals_(arrivals) {}

  // True when it removed messages.
  bool Run(ImapClient& client);
  // What "now" is for the trash's retention and the orphans' horizon.
  WallClock clock;

  static constexpr size_t kMaxPerPass = 500;
  static constexpr long long kDefaultGraceSeconds = 30LL * 24 * 3600;
  static constexpr const char* kGraceSetting = "orphan_grace_seconds";

 private:
  bool NamedByBase(CatalogStore& store, std::set<std::pair<int, std::string>>& live,
                   std::set<std::pair<int, std::string>>& gone);
  // False, having said why once, while a folder table is set aside.
  bool AllTablesRead(CatalogStore& store);
  // Asks the server when the messages whose arrival is not known yet arrived.
  bool LearnArrivals(ImapClient& client, const std::vector<const IndexedMessage*>& messages);
  // Whether every message of the group is known to have arrived at `horizon` or before.
  bool ArrivedBefore(std::span<const IndexedMessage* const> group, long long horizon) const;

  AccountInfo account_;
  ProgramHome home_;
  UserNotifier* notifier_;
  std::map<std::string, int64_t>& arrivals_;
};
