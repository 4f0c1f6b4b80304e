#include "engine/TableMerge.h"

#include <algorithm>
#include <random>
#include <tuple>

namespace {

constexpr const char* kKeptAgainstDelete = "已在其他电脑上删除，因本机的改动而保留";
constexpr const char* kKeptAgainstLocalDelete = "已在本机删除，因其他电脑的改动而保留";
constexpr const char* kFolderKept = "文件夹已在其他电脑上删除，因其中有新内容而保留";
constexpr const char* kConflictRenamed = "与其他电脑上的同名项冲突，已改名为 ";
constexpr const char* kFoldersJoined = "与其他电脑新建的同名文件夹合并";
constexpr const char* kSameBytes = "两台电脑上传了同一文件，只保留一份";
constexpr const char* kBothMoved = "两台电脑都移动或改名了此项，只保留其中一处";

auto FolderAttr(const FolderInfo& folder) { return std::make_pair(folder.parent_id, folder.name); }
auto FileAttr(const FileNameInfo& file) { return std::make_pair(file.folder_id, file.file_name); }

int& ParentOf(FolderInfo& folder) { return folder.parent_id; }
int& ParentOf(FileNameInfo& file) { return file.folder_id; }

int DefaultNewId(const std::set<int>& taken) {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(1 << 24, (1 << 30) - 1);
  for (;;) {
    int id = pick(random);
    if (taken.count(id) == 0) return id;
  }
}

}  // namespace

std::string TableMerge::ConflictName(const std::string& name, bool is_folder, time_t when, int n) {
  struct tm local {};
  localtime_r(&when, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &local);
  std::string tag = std::string(" (冲突 ") + stamp + (n > 1 ? " " + std::to_string(n) : "") + ")";
  size_t dot = is_folder ? std::string::npos : name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + tag;
  return name.substr(0, dot) + tag + name.substr(dot);
}

void TableMerge::Note(const std::string& path, const std::string& text) {
  events.push_back(Event{path, text});
}

int TableMerge::FreshId() {
  std::set<int> taken;
  for (const auto& entry : result.files) taken.insert(entry.first);
  for (const auto& entry : dropped_files_) taken.insert(entry.first);
  for (const auto& entry : renumbered) taken.insert(entry.second);
  return new_id ? new_id(taken) : DefaultNewId(taken);
}

bool TableMerge::Merge(const TreeSnapshot* base, const TreeSnapshot& local,
                       const TreeSnapshot& remote) {
  result = TreeSnapshot{};
  renumbered.clear();
  dropped_local.clear();
  events.clear();
  MergeItems(
      base ? &base->folders : nullptr, local.folders, remote.folders,
      [](const FolderInfo& f) { return FolderAttr(f); }, result.folders, dropped_folders_);
  RenumberCollisions(local, remote, base);
  TreeSnapshot renamed_local = local;
  for (const auto& [old_id, new_id_value] : renumbered) {
    FileNameInfo file = renamed_local.files.at(old_id);
    renamed_local.files.erase(old_id);
    file.file_id = new_id_value;
    renamed_local.files[new_id_value] = file;
  }
  MergeItems(
      base ? &base->files : nullptr, renamed_local.files, remote.files,
      [](const FileNameInfo& f) { return FileAttr(f); }, result.files, dropped_files_);
  FolderInfo root;
  root.name = root.full_name = "\\";
  root.id = kRootFolderId;
  result.folders[kRootFolderId] = root;
  FixParents();
  BreakCycles();
  // Joining two folders can bring names together again one level down; a few rounds settle it.
  for (int round = 0; round < 64 && ResolveNames(); ++round) {
  }
  RebuildFullNames();
  return true;
}

// A local file that shares its id with a different remote file, both new since the base,
// gets a new id: the folder table can name an id only once.
void TableMerge::RenumberCollisions(const TreeSnapshot& local, const TreeSnapshot& remote,
                                    const TreeSnapshot* base) {
  for (const auto& [id, file] : local.files) {
    auto other = remote.files.find(id);
    if (other == remote.files.end() || shared_ids.count(id) == 0) continue;
    if (base != nullptr && base->files.count(id) != 0) continue;
    renumbered[id] = FreshId();
    (void)file;
  }
}

// The three-way rule per id. `attr` is what a rename or move changes.
template <class Item, class Attr>
void TableMerge::MergeItems(const std::map<int, Item>* base, const std::map<int, Item>& local,
                            const std::map<int, Item>& remote, Attr attr, std::map<int, Item>& out,
                            std::map<int, Item>& dropped) {
  static const std::map<int, Item> kEmpty;
  const std::map<int, Item>& b = base ? *base : kEmpty;
  std::set<int> ids;
  for (const auto& entry : local) ids.insert(entry.first);
  for (const auto& entry : remote) ids.insert(entry.first);
  for (const auto& entry : b) ids.insert(entry.first);
  for (int id : ids) {
    if (std::is_same_v<Item, FolderInfo> && id == kRootFolderId) continue;
    auto l = local.find(id), r = remote.find(id), o = b.find(id);
    const bool in_l = l != local.end(), in_r = r != remote.end(), in_b = o != b.end();
    auto keep = [&](const Item& item) { out[id] = item; };
    auto item_name = [&](const Item& item) {
      if constexpr (std::is_same_v<Item, FolderInfo>) {
        return item.name;
      } else {
        return item.file_name;
      }
    };
    if (in_l && in_r) {
      // Both sides must reach the same tree from each other's tables: where the two differ and
      // neither kept the base, the greater place and name wins on both sides.
      const bool l_changed = in_b && attr(l->second) != attr(o->second);
      const bool r_changed = !in_b || attr(r->second) != attr(o->second);
      bool take_local = l_changed && !r_changed;
      if (l_changed && r_changed) take_local = attr(r->second) < attr(l->second);
      if (!in_b) take_local = attr(r->second) < attr(l->second);
      if (in_b && l_changed && r_changed && attr(l->second) != attr(r->second))
        Note(item_name(l->second), kBothMoved);
      keep(take_local ? l->second : r->second);
    } else if (in_l) {
      if (!in_b) {
        keep(l->second);
      } else if (attr(l->second) != attr(o->second)) {
        keep(l->second);
        Note(item_name(l->second), kKeptAgainstDelete);
      } else {
        dropped[id] = l->second;
      }
    } else if (in_r) {
      if (!in_b) {
        keep(r->second);
      } else if (attr(r->second) != attr(o->second)) {
        keep(r->second);
        Note(item_name(r->second), kKeptAgainstLocalDelete);
      } else {
        dropped[id] = r->second;
      }
    } else {
      dropped[id] = o->second;
    }
  }
}

// Every kept item needs its folder: a folder deleted on one side comes back when the other side
// put something into it; a folder nobody knows any more gives way to the root.
void TableMerge::FixParents() {
  bool changed = true;
  while (changed) {
    changed = false;
    auto need = [&](int& parent) {
      if (result.folders.count(parent) != 0) return;
      auto back = dropped_folders_.find(parent);
      if (back == dropped_folders_.end()) {
        parent = kRootFolderId;
        return;
      }
      result.folders[parent] = back->second;
      Note(back->second.name, kFolderKept);
      dropped_folders_.erase(back);
      changed = true;
    };
    for (auto& [id, folder] : result.folders) {
      if (id != kRootFolderId) need(ParentOf(folder));
    }
    for (auto& [id, file] : result.files) need(ParentOf(file));
  }
}

// Two sides moving two folders into each other make a cycle; the folder met first in it
// moves to the root.
void TableMerge::BreakCycles() {
  std::set<int> safe{kRootFolderId};
  for (auto& [id, folder] : result.folders) {
    std::vector<int> chain;
    std::set<int> seen;
    int at = id;
    while (safe.count(at) == 0 && seen.insert(at).second) {
      chain.push_back(at);
      at = result.folders.at(at).parent_id;
    }
    if (safe.count(at) == 0) result.folders.at(at).parent_id = kRootFolderId;
    safe.insert(chain.begin(), chain.end());
  }
}

// One pass over every folder's names; true when something changed. Who keeps a name depends
// only on the items, never on the side merging, so that every installation ends with the same
// tree: a folder before a file, then the older file, then the smaller id.
bool TableMerge::ResolveNames() {
  struct Entry {
    bool folder;
    int time;
    int id;
  };
  auto time_of_file = [&](int id) { return file_time ? file_time(id) : 0; };
  std::map<std::pair<int, std::string>, std::vector<Entry>> names;
  for (const auto& [id, folder] : result.folders) {
    if (id == kRootFolderId) continue;
    names[{folder.parent_id, folder.name}].push_back({true, 0, id});
  }
  for (const auto& [id, file] : result.files)
    names[{file.folder_id, file.file_name}].push_back({false, time_of_file(id), id});
  bool changed = false;
  for (auto& [key, entries] : names) {
    if (entries.size() < 2) continue;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::make_tuple(!a.folder, a.time, a.id) < std::make_tuple(!b.folder, b.time, b.id);
    });
    const Entry& kept = entries.front();
    std::set<std::string> contents;
    if (!kept.folder && content_of) contents.insert(content_of(kept.id));
    for (size_t i = 1; i < entries.size(); ++i) {
      const Entry& other = entries[i];
      changed = true;
      if (kept.folder && other.folder) {
        for (auto& [id, folder] : result.folders)
          if (folder.parent_id == other.id) folder.parent_id = kept.id;
        for (auto& [id, file] : result.files)
          if (file.folder_id == other.id) file.folder_id = kept.id;
        Note(PathOf(key.first, key.second), kFoldersJoined);
        result.folders.erase(other.id);
        continue;
      }
      // Any two files of one name and the same bytes are one file, whichever keeps the name.
      const std::string bytes = content_of ? content_of(other.id) : std::string();
      if (!other.folder && !bytes.empty() && !contents.insert(bytes).second) {
        Note(PathOf(key.first, key.second), kSameBytes);
        dropped_local.insert(other.id);
        result.files.erase(other.id);
        continue;
      }
      std::string fresh;
      for (int n = 1;; ++n) {
        fresh = ConflictName(key.second, false, other.time, n);
        if (names.count({key.first, fresh}) == 0) break;
      }
      names[{key.first, fresh}];  // reserve it for the rest of this pass
      result.files.at(other.id).file_name = fresh;
      Note(PathOf(key.first, fresh), kConflictRenamed + fresh);
    }
  }
  return changed;
}

void TableMerge::RebuildFullNames() {
  std::map<int, std::vector<int>> children;
  for (const auto& [id, folder] : result.folders)
    if (id != kRootFolderId) children[folder.parent_id].push_back(id);
  std::vector<int> work{kRootFolderId};
  while (!work.empty()) {
    int id = work.back();
    work.pop_back();
    const std::string& parent_full = result.folders.at(id).full_name;
    for (int child : children[id]) {
      FolderInfo& folder = result.folders.at(child);
      folder.full_name = parent_full + folder.name + "\\";
      work.push_back(child);
    }
  }
}

std::string TableMerge::PathOf(int folder_id, const std::string& name) const {
  std::string path = name;
  std::set<int> seen;
  for (int at = folder_id; at != kRootFolderId && seen.insert(at).second;) {
    auto folder = result.folders.find(at);
    if (folder == result.folders.end()) break;
    path = folder->second.name + "\\" + path;
    at = folder->second.parent_id;
  }
  return "\\" + path;
}
