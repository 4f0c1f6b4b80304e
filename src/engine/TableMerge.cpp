#include "engine/TableMerge.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "message/Md5Digest.h"

namespace {

constexpr const char* kConflictMark = " (冲突 ";

auto FolderAttr(const FolderInfo& folder) { return std::make_pair(folder.parent_id, folder.name); }
auto FileAttr(const FileNameInfo& file) { return std::make_pair(file.folder_id, file.file_name); }

int& ParentOf(FolderInfo& folder) { return folder.parent_id; }
int& ParentOf(FileNameInfo& file) { return file.folder_id; }

int64_t TopClock(const std::map<int, ItemMark>& marks, int64_t top) {
  for (const auto& [id, mark] : marks) top = std::max(top, mark.stamp.clock);
  return top;
}

// The mark an item had in the base; a base written without marks gives its items stamp zero.
std::optional<ItemMark> BaseMark(const std::map<int, ItemMark>& marks, bool live_in_base, int id) {
  auto found = marks.find(id);
  if (found != marks.end()) return found->second;
  if (live_in_base) return ItemMark{};
  return std::nullopt;
}

std::string FolderPath(const TreeSnapshot& tree, int folder_id) {
  auto folder = tree.folders.find(folder_id);
  return folder == tree.folders.end() || folder->second.full_name.empty()
             ? std::string("\\")
             : folder->second.full_name;
}

}  // namespace

std::string TableMerge::ConflictName(const std::string& name, bool is_folder, time_t when, int n) {
  struct tm utc {};
  gmtime_r(&when, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &utc);
  std::string tag =
      kConflictMark + std::string(stamp) + (n > 1 ? " " + std::to_string(n) : "") + ")";
  size_t dot = is_folder ? std::string::npos : name.rfind('.');
  std::string stem = name, extension;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  const size_t mark = stem.rfind(kConflictMark);
  if (mark != std::string::npos && mark > 0 && stem.back() == ')') stem.erase(mark);
  return stem + tag + extension;
}

int TableMerge::MovedId(int id, const std::string& content) {
  Md5Digest digest;
  digest.Update(std::to_string(id) + "|" + content);
  const long value = std::strtol(digest.Text().substr(0, 7).c_str(), nullptr, 16);
  constexpr long kFirst = 1L << 24, kSpan = (1L << 30) - 1 - kFirst;
  const int moved = static_cast<int>(kFirst + value % kSpan);
  return moved == id ? moved + 1 : moved;
}

void TableMerge::Note(const std::string& path, MergeNote note, const std::string& detail,
                      bool lost) {
  events.push_back(Event{path, note, detail, lost});
}

void TableMerge::Begin(const TreeSnapshot* base, const TreeSnapshot& remote) {
  result = TreeSnapshot{};
  result.marked = true;
  base_ = base;
  renumbered.clear();
  dropped_local.clear();
  events.clear();
  // A change made here is stamped above what it saw (the base), so that both sides of a race
  // give it the same stamp; what the merge itself changes is stamped above both sides.
  const int64_t seen =
      base == nullptr ? 0 : TopClock(base->folder_marks, TopClock(base->file_marks, 0));
  local_fresh_ = Stamp{seen + 1, origin};
  fresh_ = Stamp{TopClock(remote.folder_marks, TopClock(remote.file_marks, seen)) + 1, origin};
}

// The tree's items marked against the base: unchanged ones keep the base's mark, changed and new
// ones get the fresh stamp, and items of the base missing here become tombstones. The local tree
// has the file's bytes to go by; a table written without marks has not, nor can it say whether
// its writer ever knew an item it lacks, so it deletes nothing.
TreeSnapshot TableMerge::Stamped(const TreeSnapshot* base, const TreeSnapshot& tree, bool local) {
  const bool with_content = local;
  static const TreeSnapshot kEmpty;
  const TreeSnapshot& b = base != nullptr ? *base : kEmpty;
  TreeSnapshot out = tree;
  out.marked = true;
  out.folder_marks.clear();
  out.file_marks.clear();
  auto bury = [&](ItemMark mark, int parent, const std::string& name) {
    ItemMark tomb = mark;
    tomb.deleted = true;
    tomb.deleted_from = mark.stamp;
    tomb.stamp = local_fresh_;
    tomb.deleted_at = now;
    tomb.parent = parent;
    tomb.name = name;
    tomb.path = FolderPath(b, parent);
    return tomb;
  };
  for (const auto& [id, folder] : tree.folders) {
    if (id == kRootFolderId) continue;
    auto was = b.folders.find(id);
    auto mark = BaseMark(b.folder_marks, was != b.folders.end(), id);
    const bool same = mark && !mark->deleted && was != b.folders.end() &&
                      FolderAttr(was->second) == FolderAttr(folder);
    ItemMark now_mark = same ? *mark : ItemMark{};
    if (!same) now_mark.stamp = local_fresh_;
    out.folder_marks[id] = now_mark;
  }
  for (const auto& [id, folder] : b.folders) {
    if (id == kRootFolderId || tree.folders.count(id) != 0) continue;
    auto mark = BaseMark(b.folder_marks, true, id);
    if (!mark->deleted && local) out.folder_marks[id] = bury(*mark, folder.parent_id, folder.name);
  }
  for (const auto& [id, mark] : b.folder_marks)
    if (mark.deleted && out.folder_marks.count(id) == 0) out.folder_marks[id] = mark;

  for (const auto& [id, file] : tree.files) {
    auto was = b.files.find(id);
    auto mark = BaseMark(b.file_marks, was != b.files.end(), id);
    std::string content = with_content && content_of ? content_of(id) : std::string();
    const bool same_bytes =
        !mark || content.empty() || mark->content.empty() || mark->content == content;
    const bool same = mark && !mark->deleted && was != b.files.end() && same_bytes &&
                      FileAttr(was->second) == FileAttr(file);
    ItemMark now_mark = same ? *mark : ItemMark{};
    if (!same) now_mark.stamp = local_fresh_;
    now_mark.content = content.empty() && mark ? mark->content : content;
    out.file_marks[id] = now_mark;
  }
  for (const auto& [id, file] : b.files) {
    if (tree.files.count(id) != 0) continue;
    auto mark = BaseMark(b.file_marks, true, id);
    if (!mark->deleted && local) out.file_marks[id] = bury(*mark, file.folder_id, file.file_name);
  }
  for (const auto& [id, mark] : b.file_marks)
    if (mark.deleted && out.file_marks.count(id) == 0) out.file_marks[id] = mark;
  return out;
}

// The tree's items by id; a tree given as non-const gives them up (on a big disk the merge would
// otherwise hold every name several times).
template <class Tree>
TableMerge::States TableMerge::FoldersOf(Tree& tree) {
  constexpr bool take = !std::is_const_v<Tree>;
  States states;
  for (auto& [id, folder] : tree.folders) {
    if (id == kRootFolderId) continue;
    State& state = states.emplace_hint(states.end(), id, State{})->second;
    state.live = true;
    state.folder = take ? std::move(folder) : folder;
  }
  for (auto& [id, mark] : tree.folder_marks) {
    if (id == kRootFolderId) continue;
    if (!mark.deleted && states.count(id) == 0) continue;  // a mark of nothing
    if (mark.deleted) states[id] = State{};
    states[id].mark = take ? std::move(mark) : mark;
  }
  return states;
}

template <class Tree>
TableMerge::States TableMerge::FilesOf(Tree& tree) {
  constexpr bool take = !std::is_const_v<Tree>;
  States states;
  for (auto& [id, file] : tree.files) {
    State& state = states.emplace_hint(states.end(), id, State{})->second;
    state.live = true;
    state.file = take ? std::move(file) : file;
  }
  for (auto& [id, mark] : tree.file_marks) {
    if (!mark.deleted && states.count(id) == 0) continue;
    if (mark.deleted) states[id] = State{};
    states[id].mark = take ? std::move(mark) : mark;
  }
  return states;
}

// One id, two files of other bytes (an id drawn twice). A local file no table of ours named yet
// gives way to a file a table names already: it is renumbered while its source is still at hand.
// Between two files both tables name, the smaller bytes keep the id. A local file that gives way
// moves to an id that is the same wherever this is decided; a remote one is left to the
// installation that has it, which renumbers it likewise.
void TableMerge::SeparateClashes(States& local, States& remote, const TreeSnapshot* base) {
  std::vector<int> ids;
  for (const auto& [id, state] : local) ids.push_back(id);
  for (int id : ids) {
    auto theirs = remote.find(id);
    if (theirs == remote.end()) continue;
    const State mine = local.at(id);
    const std::string& a = mine.mark.content;
    const std::string& b = theirs->second.mark.content;
    if (a.empty() || b.empty() || a == b) continue;
    const bool unpublished = base == nullptr || base->files.count(id) == 0;
    if (unpublished || b < a) {
      local.erase(id);
      if (!mine.live) continue;
      const int moved = MovedId(id, a);
      renumbered[id] = moved;
      State state = mine;
      state.file.file_id = moved;
      state.mark.stamp = fresh_;
      local[moved] = state;
      pending.insert(moved);  // its parts are stored again under the new id
    } else {
      remote.erase(theirs);
    }
  }
}

// The chosen states move into the result.
void TableMerge::Choose(States& local, States& remote, bool files) {
  std::set<int> ids;
  for (const auto& entry : local) ids.insert(entry.first);
  for (const auto& entry : remote) ids.insert(entry.first);
  auto attr_of = [&](const State& s) {
    return files ? std::make_tuple(s.live, s.file.folder_id, s.file.file_name)
                 : std::make_tuple(s.live, s.folder.parent_id, s.folder.name);
  };
  // Files are chosen after every folder: their whole path is known by then.
  auto name_of = [&](const State& s) {
    if (!s.live) return PathOf(s.mark.parent, s.mark.name);
    return files ? PathOf(s.file.folder_id, s.file.file_name)
                 : PathOf(s.folder.parent_id, s.folder.name);
  };
  for (int id : ids) {
    const size_t noted = events.size();
    auto l = local.find(id), r = remote.find(id);
    State* mine = l == local.end() ? nullptr : &l->second;
    State* theirs = r == remote.end() ? nullptr : &r->second;
    bool take_mine = theirs == nullptr;
    if (mine != nullptr && theirs != nullptr) {
      if (mine->mark.stamp == theirs->mark.stamp) {
        // Equal stamps of other states come only from tables written without marks.
        take_mine = attr_of(*theirs) <= attr_of(*mine);
      } else {
        take_mine = theirs->mark.stamp < mine->mark.stamp;
        const State& winner = take_mine ? *mine : *theirs;
        const State& loser = take_mine ? *theirs : *mine;
        if (!winner.live && loser.live && winner.mark.deleted_from < loser.mark.stamp) {
          // The delete never saw this rename or move: the item stays.
          Note(name_of(loser),
               take_mine ? MergeNote::kKeptAgainstLocalDelete : MergeNote::kKeptAgainstDelete);
          take_mine = !take_mine;
        } else if (!take_mine && mine->live && theirs->live && mine->mark.stamp == local_fresh_ &&
                   attr_of(*mine) != attr_of(*theirs)) {
          Note(name_of(*mine), MergeNote::kBothMoved);
        }
      }
    }
    if (!files && theirs == nullptr && remote_folders_.count(id) == 0 && SeenAndDropped(*mine))
      continue;
    State chosen = std::move(take_mine ? *mine : *theirs);
    if (files && chosen.live && !KeepStored(id, chosen, take_mine ? theirs : mine)) {
      // What the file lost to is the last word on it: no earlier "kept" stands beside it.
      const Event said = events.back();
      events.resize(noted);
      events.push_back(said);
    }
    Put(id, std::move(chosen), files);
  }
}

// A file whose parts left the mailbox is not named again, but only on evidence: the other side's
// tombstone (the trash let it go elsewhere) stands, or a table named it and a complete look at
// the mailbox finds no part of it. A file only this installation knows, or one with some parts
// still there, stays listed: a momentary view of the catalog never buries a file.
bool TableMerge::KeepStored(int id, State& chosen, const State* other) {
  if (!stored || pending.count(id) != 0 || stored(id, chosen.mark.content)) return true;
  if (other != nullptr && !other->live) {
    Note(PathOf(chosen.file.folder_id, chosen.file.file_name), MergeNote::kLostToTrash, "", true);
    chosen = *other;
    return false;
  }
  if (!NamedBefore(id, other) || (absent && !absent(id, chosen.mark.content))) return true;
  Note(PathOf(chosen.file.folder_id, chosen.file.file_name), MergeNote::kPartsGone, "", true);
  ItemMark& mark = chosen.mark;
  mark.deleted = mark.purged = true;
  mark.deleted_from = mark.stamp;
  mark.stamp = fresh_;
  mark.deleted_at = now;
  mark.parent = chosen.file.folder_id;
  mark.name = chosen.file.file_name;
  mark.path = "\\";
  chosen.live = false;
  return false;
}

// A folder unchanged here since the base that a marked remote tree leaves out although it
// carries later changes of the folder's writer was deleted there long ago (its tombstone
// forgotten since): it is gone. A tree that never saw it (nothing newer of that writer) leaves
// it standing. Files need no such rule: one deleted that long ago has left the mailbox, and
// KeepStored buries it on that evidence; a folder holding anything kept comes back (FixParents).
bool TableMerge::SeenAndDropped(const State& mine) const {
  if (!mine.live || mine.mark.stamp == local_fresh_ || mine.mark.stamp.origin == 0) return false;
  auto seen = remote_seen_.find(mine.mark.stamp.origin);
  return seen != remote_seen_.end() && seen->second > mine.mark.stamp.clock;
}

// Whether a table this installation read (its base, or the table being merged) names the file.
bool TableMerge::NamedBefore(int id, const State* other) const {
  if (other != nullptr) return true;
  return base_ != nullptr && (base_->files.count(id) != 0 || base_->file_marks.count(id) != 0);
}

// A delete dated after the merge runs is counted from now: a clock ahead, or a hostile table,
// would otherwise keep it in the trash for ever.
void TableMerge::ClampFuture(States& states) const {
  for (auto& [id, state] : states)
    if (state.mark.deleted && state.mark.deleted_at > now) state.mark.deleted_at = now;
}

void TableMerge::Put(int id, State&& state, bool files) {
  auto& marks = files ? result.file_marks : result.folder_marks;
  marks.emplace_hint(marks.end(), id, std::move(state.mark));
  if (!state.live) return;
  if (files) {
    FileNameInfo& file =
        result.files.emplace_hint(result.files.end(), id, std::move(state.file))->second;
    file.file_id = id;
  } else {
    FolderInfo& folder =
        result.folders.emplace_hint(result.folders.end(), id, std::move(state.folder))->second;
    folder.id = id;
  }
}

void TableMerge::Touch(std::map<int, ItemMark>& marks, int id) {
  ItemMark& mark = marks[id];
  mark.stamp = fresh_;
  mark.deleted = mark.purged = false;
}

// A tombstone of the result for a live item the merge gives up.
void TableMerge::Bury(int id, bool file, bool purged) {
  ItemMark& mark = (file ? result.file_marks : result.folder_marks)[id];
  mark.deleted_from = mark.stamp;
  mark.stamp = fresh_;
  mark.deleted = true;
  mark.purged = purged;
  mark.deleted_at = now;
  if (file) {
    const FileNameInfo& item = result.files.at(id);
    mark.parent = item.folder_id;
    mark.name = item.file_name;
    result.files.erase(id);
  } else {
    const FolderInfo& item = result.folders.at(id);
    mark.parent = item.parent_id;
    mark.name = item.name;
    result.folders.erase(id);
  }
  mark.path = PathOf(mark.parent, "");
}

bool TableMerge::Merge(const TreeSnapshot* base, const TreeSnapshot& local,
                       const TreeSnapshot& remote) {
  Begin(base, remote);
  // The local tree marked is given up to its states; a marked remote tree is read where it is.
  TreeSnapshot mine = Stamped(base, local, true);
  States my_folders = FoldersOf(mine), my_files = FilesOf(mine);
  mine = TreeSnapshot{};
  TreeSnapshot stamped;
  if (!remote.marked) stamped = Stamped(base, remote, false);
  States their_files = remote.marked ? FilesOf(remote) : FilesOf(stamped);
  States their_folders = remote.marked ? FoldersOf(remote) : FoldersOf(stamped);
  stamped = TreeSnapshot{};
  ClampFuture(their_files);
  ClampFuture(their_folders);
  remote_seen_.clear();
  remote_folders_.clear();
  if (remote.marked) {
    for (const auto* marks : {&remote.folder_marks, &remote.file_marks})
      for (const auto& [item, mark] : *marks) {
        int64_t& top = remote_seen_[mark.stamp.origin];
        top = std::max(top, mark.stamp.clock);
      }
    for (const auto& entry : their_folders) remote_folders_.insert(entry.first);
  }
  SeparateClashes(my_files, their_files, base);
  Choose(my_folders, their_folders, false);
  Choose(my_files, their_files, true);
  for (States* states : {&my_folders, &my_files, &their_folders, &their_files}) states->clear();
  FolderInfo root;
  root.name = root.full_name = "\\";
  root.id = kRootFolderId;
  auto local_root = local.folders.find(kRootFolderId);
  if (local_root != local.folders.end()) root.time = local_root->second.time;
  result.folders[kRootFolderId] = root;
  result.folder_marks.erase(kRootFolderId);
  FixParents();
  BreakCycles();
  // Joining two folders can bring names together again one level down; a few rounds settle it.
  for (int round = 0; round < 64 && ResolveNames(); ++round) {
  }
  RebuildFullNames();
  ForgetOld();
  Announce(base, &remote);
  return true;
}

bool TableMerge::Mark(const TreeSnapshot* base, const TreeSnapshot& local) {
  Begin(base, TreeSnapshot{});
  result = Stamped(base, local, true);
  ForgetOld();
  Announce(base, nullptr);
  return true;
}

void TableMerge::Announce(const TreeSnapshot* base, const TreeSnapshot* remote) {
  result.uploads.clear();
  for (const TreeSnapshot* tree : {base, remote}) {
    if (tree == nullptr) continue;
    for (const auto& [who, announcement] : tree->uploads) {
      auto have = result.uploads.find(who);
      if (have == result.uploads.end() || have->second.version < announcement.version)
        result.uploads[who] = announcement;
    }
  }
  for (auto& entry : result.uploads) {
    if (entry.first == origin) continue;  // rebuilt below from what is queued here
    std::erase_if(entry.second.files,
                  [&](const UploadNotice& file) { return now - file.since > kAnnouncedSeconds; });
  }
  const UploadAnnouncement was =
      result.uploads.count(origin) != 0 ? result.uploads[origin] : UploadAnnouncement{};
  UploadAnnouncement mine;
  for (int id : pending) {
    auto mark = result.file_marks.find(id);
    std::string content = content_of ? content_of(id) : std::string();
    if (content.empty() && mark != result.file_marks.end()) content = mark->second.content;
    if (content.empty()) continue;
    UploadNotice file{id, content, now};
    for (const UploadNotice& old : was.files)
      if (old.file_id == id && old.content == content) file.since = old.since;
    mine.files.push_back(file);
  }
  if (mine.files == was.files) return;
  mine.version = was.version + 1;
  result.uploads[origin] = mine;
}

// Every kept item needs its folder: a folder deleted on one side comes back when the other side
// put something into it; a folder nobody knows any more gives way to the root.
void TableMerge::FixParents() {
  bool changed = true;
  while (changed) {
    changed = false;
    auto need = [&](int& parent, std::map<int, ItemMark>& marks, int id) {
      if (result.folders.count(parent) != 0) return;
      auto tomb = result.folder_marks.find(parent);
      if (tomb == result.folder_marks.end() || !tomb->second.deleted || tomb->second.name.empty()) {
        parent = kRootFolderId;
        Touch(marks, id);
        return;
      }
      const ItemMark mark = tomb->second;
      result.folders[parent] =
          FolderInfo{mark.name, parent, mark.parent, "", static_cast<int>(now)};
      Touch(result.folder_marks, parent);
      Note(PathOf(mark.parent, mark.name), MergeNote::kFolderKept);
      changed = true;
    };
    for (auto& [id, folder] : result.folders)
      if (id != kRootFolderId) need(ParentOf(folder), result.folder_marks, id);
    for (auto& [id, file] : result.files) need(ParentOf(file), result.file_marks, id);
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
    if (safe.count(at) == 0) {
      result.folders.at(at).parent_id = kRootFolderId;
      Touch(result.folder_marks, at);
    }
    safe.insert(chain.begin(), chain.end());
  }
}

// One pass over every folder's names; true when something changed. Who keeps a name depends
// only on the items, never on the side merging, so that every installation ends with the same
// tree: a folder before a file, then the file stored first, then the smaller id.
bool TableMerge::ResolveNames() {
  struct Entry {
    bool folder;
    int64_t order;
    int64_t time;
    int id;
  };
  auto content = [&](int id) {
    auto mark = result.file_marks.find(id);
    if (mark != result.file_marks.end() && !mark->second.content.empty())
      return mark->second.content;
    return content_of ? content_of(id) : std::string();
  };
  std::map<std::pair<int, std::string>, std::vector<Entry>> names;
  for (const auto& [id, folder] : result.folders) {
    if (id == kRootFolderId) continue;
    names[{folder.parent_id, folder.name}].push_back({true, 0, 0, id});
  }
  for (const auto& [id, file] : result.files)
    names[{file.folder_id, file.file_name}].push_back({false, 0, 0, id});
  bool changed = false;
  for (auto& [key, entries] : names) {
    if (entries.size() < 2) continue;
    for (Entry& entry : entries)
      if (!entry.folder && file_order) std::tie(entry.time, entry.order) = file_order(entry.id);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::make_tuple(!a.folder, a.order, a.id) < std::make_tuple(!b.folder, b.order, b.id);
    });
    const Entry& kept = entries.front();
    std::set<std::string> contents;
    if (!kept.folder) contents.insert(content(kept.id));
    for (size_t i = 1; i < entries.size(); ++i) {
      const Entry& other = entries[i];
      changed = true;
      if (kept.folder && other.folder) {
        for (auto& [id, folder] : result.folders)
          if (folder.parent_id == other.id) {
            folder.parent_id = kept.id;
            Touch(result.folder_marks, id);
          }
        for (auto& [id, file] : result.files)
          if (file.folder_id == other.id) {
            file.folder_id = kept.id;
            Touch(result.file_marks, id);
          }
        Note(PathOf(key.first, key.second), MergeNote::kFoldersJoined);
        Bury(other.id, false, true);
        continue;
      }
      // Any two files of one name and the same bytes are one file, whichever keeps the name.
      const std::string bytes = other.folder ? std::string() : content(other.id);
      if (!bytes.empty() && !contents.insert(bytes).second) {
        Note(PathOf(key.first, key.second), MergeNote::kSameBytes);
        dropped_local.insert(other.id);
        Bury(other.id, true, true);
        continue;
      }
      std::string fresh;
      for (int n = 1;; ++n) {
        fresh = ConflictName(key.second, other.folder, other.time, n);
        if (names.count({key.first, fresh}) == 0) break;
      }
      names[{key.first, fresh}];  // reserve it for the rest of this pass
      if (other.folder) {
        result.folders.at(other.id).name = fresh;
        Touch(result.folder_marks, other.id);
      } else {
        result.files.at(other.id).file_name = fresh;
        Touch(result.file_marks, other.id);
      }
      Note(PathOf(key.first, fresh), MergeNote::kConflictRenamed, fresh);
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

// Tombstones past the trash and a while more are forgotten: a table that still names such a
// file names parts that are gone, which the merge does not take.
void TableMerge::ForgetOld() {
  if (forget_after <= 0) return;
  for (auto* marks : {&result.folder_marks, &result.file_marks})
    for (auto it = marks->begin(); it != marks->end();)
      it = it->second.deleted && now - it->second.deleted_at > forget_after ? marks->erase(it)
                                                                            : std::next(it);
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
