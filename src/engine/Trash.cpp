/*
 * Works on the deletion marks in the base snapshot: lists those still held, brings one file back,
 * or marks them all purged. Restore builds on List, then checks the names, makes the folder, picks
 * a free name and changes the catalog in a batch. Empty rewrites the base text itself. Both raise
 * the up-folder count in the same batch as their change, so the two are committed together.
 */
#include "engine/Trash.h"

#include <algorithm>
#include <ctime>

#include "catalog/CatalogBatch.h"
#include "catalog/CatalogStore.h"
#include "engine/DiskOperations.h"
#include "engine/EngineContext.h"
#include "engine/RemoteInput.h"
#include "engine/TableMerge.h"
#include "message/FolderTable.h"
#include "message/TextCodec.h"

namespace {

int64_t SizeOf(const std::string& content) {
  // Takes the digits after the last colon, so "md5:1024" gives 1024; without a colon the size is
  // 0.
  const size_t colon = content.rfind(':');
  return colon == std::string::npos ? 0 : std::atoll(content.c_str() + colon + 1);
}

}  // namespace

int64_t Trash::RetentionSeconds(AccountStore& store) {
  const long long seconds = store.GetIntSetting(kRetentionSetting, kDefaultRetentionSeconds);
  // Only a negative setting falls back to the default. Zero is kept, and holds a file just for the
  // second it was deleted in.
  return seconds < 0 ? kDefaultRetentionSeconds : seconds;
}

bool Trash::Holds(const ItemMark& mark, int64_t retention, int64_t now) {
  // The limit is inclusive: a file whose age equals the retention is still held. A deletion time
  // ahead of `now` gives a negative age and is held too.
  return mark.deleted && !mark.purged && now - mark.deleted_at <= retention;
}

bool Trash::ReadBase(MergeStore& store, TreeSnapshot& base) {
  std::string body;
  if (!store.GetBase(body)) return false;
  // An empty body is a valid base with no marks, not a failure; `base` then stays as it was passed
  // in.
  return body.empty() || FolderTable::ParseSnapshot(body, base);
}

bool Trash::List(std::vector<Entry>& entries) {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  TreeSnapshot base, local;
  if (!ReadBase(store, base) || !store.GetLocalTree(local)) return false;
  const int64_t retention = RetentionSeconds(store), now = context_.Now();
  for (const auto& [id, mark] : base.file_marks) {
    // A file restored here is on the disk again before the next table says so.
    if (!Holds(mark, retention, now) || local.files.count(id) != 0) continue;
    entries.push_back(
        Entry{id, mark.path + mark.name, mark.deleted_at, SizeOf(mark.content), mark.content});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // The swapped operands sort descending: latest deletion first, and the higher file id first on
    // a tie. Restore relies on this order.
    return std::make_pair(b.deleted_at, b.file_id) < std::make_pair(a.deleted_at, a.file_id);
  });
  return true;
}

// The folders of `full_name` ("\a\b\"), made where they are missing.
bool Trash::EnsureFolder(const std::string& full_name, int& folder_id) {
  DiskOperations disk(context_);
  std::string path;
  // Starts past the leading backslash: "\a\b\" makes "\a", then "\a\b". The closing backslash is
  // required, since text after the last one is not made. For "\" the loop does not run.
  for (size_t start = 1; start < full_name.size();) {
    const size_t end = full_name.find('\\', start);
    if (end == std::string::npos) break;
    path += "\\" + full_name.substr(start, end - start);
    if (!disk.FolderExists(path) && !disk.AddFolder(path)) return false;
    start = end + 1;
  }
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  return store.GetFolderId(full_name, folder_id);
}

std::string Trash::FreeName(const std::string& folder, const std::string& name) const {
  DiskOperations disk(context_);
  std::string free = name;
  // Each try builds on the original name with a higher number, so conflict suffixes do not pile
  // up.
  for (int n = 1; disk.ItemExists(folder + free); ++n)
    free = TableMerge::ConflictName(name, false, context_.Now(), n);
  return free;
}

bool Trash::Restore(const std::string& path, std::string& restored_as, std::string& error) {
  std::vector<Entry> entries;
  if (!List(entries)) {
    error = "the catalog cannot be read";
    return false;
  }
  // Several deleted files may share a path; the list is newest first, so the first match is the
  // latest deletion.
  auto entry =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == path; });
  if (entry == entries.end()) {
    error = "no such file in the trash";
    return false;
  }
  std::string folder, name;
  // Checked before anything is created, so a refused name leaves no folders behind.
  if (!CatalogStore::SplitPath(path, folder, name) || !RemoteInput::IsSafeName(name) ||
      !RemoteInput::IsSafeFullName(folder)) {
    error = "the name cannot be used on this disk";
    return false;
  }
  int folder_id = 0;
  if (!EnsureFolder(folder, folder_id)) {
    error = "its folder cannot be made again";
    return false;
  }
  const std::string free = FreeName(folder, name);
  bool restored = false, recorded = false;
  {
    // The file and its count for the other installations, together or not at all.
    CatalogStore store(context_.account.id, context_.notifier, context_.home);
    CatalogBatch batch(store);
    restored = store.RestoreFile(entry->file_id, folder_id, free, entry->content);
    // The short-circuit commits only after both changes succeed. Separate flags let the code below
    // tell a failed restore from a failed recording.
    recorded = restored && store.AddUpFolderCount() && batch.Commit();
  }
  // Runs after the block has closed the batch and its store, on failure as well as success.
  context_.RefreshTree();
  if (!restored) {
    error = "its parts are no longer in the mailbox";
    return false;
  }
  if (!recorded) {
    error = "the catalog could not record it";
    return false;
  }
  restored_as = folder + free;
  return true;
}

bool Trash::Empty() {
  CatalogStore store(context_.account.id, context_.notifier, context_.home);
  const int64_t origin = store.GetOrigin();
  if (origin == 0) return false;
  CatalogBatch batch(store);
  bool emptied = store.UpdateBase([&](std::string& body) {
    TreeSnapshot base;
    if (body.empty() || !FolderTable::ParseSnapshot(body, base)) return false;
    int64_t top = 0;
    for (const auto* marks : {&base.folder_marks, &base.file_marks})
      for (const auto& [id, mark] : *marks) top = std::max(top, mark.stamp.clock);
    bool changed = false;
    for (auto& [id, mark] : base.file_marks) {
      // Live and already purged files keep their stamps. Retention is not consulted, so expired
      // marks are purged as well.
      if (!mark.deleted || mark.purged) continue;
      mark.purged = changed = true;
      mark.stamp = Stamp{top + 1, origin};
    }
    if (!changed) return false;
    body = TextCodec::FromWire(FolderTable::BuildText(base));
    return true;
  });
  // When the update reports no change, such as a trash with nothing left to purge, this succeeds
  // without committing or raising the count.
  return !emptied || (store.AddUpFolderCount() && batch.Commit());
}
