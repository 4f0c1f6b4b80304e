#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/Records.h"
#include "service/DiskItems.h"

class AccountStore;
class CatalogStore;
class MergeStore;
struct EngineContext;

// The disk's trash: files deleted or replaced on any installation stay, as tombstones of the
// folder tables, for the retention (setting "trash_retention_seconds", 30 days unless set); their
// parts stay in the mailbox until then, so they can be restored and a rename made meanwhile
// elsewhere keeps the file. Restoring and emptying change this installation's base; the next
// folder table carries the change to the others.
//
// Any front-end thread, like the other disk operations.
class Trash {
 public:
  using Entry = TrashEntry;

  explicit Trash(EngineContext& context) : context_(context) {}

  // What the trash holds, newest first; false on a catalog failure.
  [[nodiscard]] bool List(std::vector<Entry>& entries);
  // Puts the newest file deleted from `path` back there, or under a conflict name when that is
  // taken (`restored_as` says where); false with `error` when it cannot.
  [[nodiscard]] bool Restore(const std::string& path, std::string& restored_as, std::string& error);
  // Empties the trash: its files' parts leave the mailbox with the next scrub.
  [[nodiscard]] bool Empty();

  static int64_t RetentionSeconds(AccountStore& store);
  // Whether a tombstone still holds its file in the trash at `now`.
  static bool Holds(const ItemMark& mark, int64_t retention, int64_t now);

  static constexpr const char* kRetentionSetting = "trash_retention_seconds";
  static constexpr int64_t kDefaultRetentionSeconds = 30 * 86400;
  // Tombstones are forgotten this long after the trash let them go.
  static constexpr int64_t kForgetAfterSeconds = 30 * 86400;

 private:
  bool ReadBase(MergeStore& store, TreeSnapshot& base);
  bool EnsureFolder(const std::string& full_name, int& folder_id);
  std::string FreeName(const std::string& folder, const std::string& name) const;

  EngineContext& context_;
};
