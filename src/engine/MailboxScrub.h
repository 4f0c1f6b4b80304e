#pragma once

#include <set>
#include <string>
#include <utility>

#include "app/ProgramHome.h"
#include "catalog/Records.h"

class CatalogStore;
class ImapClient;
class UserNotifier;

// Keeps the mailbox to the live parts: of several messages of the same part of the same file
// one stays; the parts of files that the trash let go or an upload cancelled go at once; the
// parts of files that no table, trash entry, base or local change names go once no new part of
// theirs has appeared for the grace period (setting "orphan_grace_seconds"), so an installation
// still uploading before its table is never robbed. Bounded work per pass.
//
// Download worker only, after a complete scan and a settled table pass.
class MailboxScrub {
 public:
  MailboxScrub(const AccountInfo& account, const ProgramHome& home, UserNotifier* notifier)
      : account_(account), home_(home), notifier_(notifier) {}

  // True when it removed messages.
  bool Run(ImapClient& client);

  static constexpr size_t kMaxPerPass = 500;
  static constexpr long long kDefaultGraceSeconds = 3600;
  static constexpr const char* kGraceSetting = "orphan_grace_seconds";

 private:
  static bool NamedByBase(CatalogStore& store, std::set<std::pair<int, std::string>>& live,
                          std::set<std::pair<int, std::string>>& gone);

  AccountInfo account_;
  ProgramHome home_;
  UserNotifier* notifier_;
};
