#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/Records.h"
#include "service/MergeNote.h"

// Brings the local tree and a folder table from the mailbox together, item by item by id. Every
// item of a marked tree carries the stamp of its last change (and a deleted one a tombstone that
// keeps it in the trash), so the newer change wins whatever tables an installation missed. The
// local tree has no marks: it is marked against the base, the marked tree this installation last
// agreed with, and what changed since gets a fresh stamp. Pure: no catalog, no network; the table
// sync calls it inside the catalog transaction that writes the result.
//
// Rules: the newer change of an item wins; a delete loses against a rename or move it never saw;
// a file or folder put into a folder deleted elsewhere keeps that folder; the same name made
// twice in one folder keeps both, the file stored later under a conflict name, except two
// folders (merged into one) and two files of the same bytes (one kept); a file whose parts left
// the mailbox is not named again. Every choice depends only on the two marked trees, so both
// sides of a race reach the same tree.
class TableMerge {
 public:
  // What the merge did to an item, for its user to hear.
  struct Event {
    std::string path;  // disk path of the item after the merge
    MergeNote note = MergeNote::kNone;
    std::string detail;  // the new name of a conflict rename
    bool lost = false;   // a local change or file the merge could not keep
  };

  // The bytes a local file id stands for ("md5:size"), empty when unknown.
  std::function<std::string(int file_id)> content_of;
  // The file's own time as its stored metadata carries it (the same on every installation),
  // which dates the conflict name of a file that gives up its name, and where it was stored in
  // the mailbox's order (its first part's UID, the same on every installation): of two files of
  // one name the one stored first keeps it. Asked only of files that claim a name with another;
  // unset: both zero.
  std::function<std::pair<int64_t, int64_t>(int file_id)> file_order;
  // Whether every part of the file is in the mailbox; unset: all are.
  std::function<bool(int file_id, const std::string& content)> stored;
  // Whether no part of the file is left in the mailbox (nor stored by this installation); unset:
  // none is. Only then is a file a table named, and no table lets go, taken for gone.
  std::function<bool(int file_id, const std::string& content)> absent;
  // Local files still uploading: no other installation can know them.
  std::set<int> pending;
  // The installation's own number, the second half of the stamps of its changes.
  int64_t origin = 1;
  // When the merge runs: dates deletes and conflict names.
  time_t now = 0;
  // Tombstones older than this many seconds are forgotten (the trash keeps them for less).
  int64_t forget_after = 0;
  // Uploads announced longer ago than this are no longer carried (an installation gone for good
  // must not keep its parts in the mailbox for ever).
  static constexpr int64_t kAnnouncedSeconds = 180LL * 24 * 3600;

  // `base` may be null: an installation that never agreed with a table only adds.
  bool Merge(const TreeSnapshot* base, const TreeSnapshot& local, const TreeSnapshot& remote);
  // The local tree marked against the base, without merging anything in.
  bool Mark(const TreeSnapshot* base, const TreeSnapshot& local);

  TreeSnapshot result;            // marked
  std::map<int, int> renumbered;  // local file id -> its new id
  std::set<int> dropped_local;    // files given up for another file of the same bytes
  std::vector<Event> events;

  // "same (冲突 2026-12-15 1530).txt" in UTC, so that installations in other time zones name a
  // conflict alike, with " 2", " 3", ... inside the brackets when needed; a name that already
  // carries such a mark gets a new one in its place, never a second.
  static std::string ConflictName(const std::string& name, bool is_folder, time_t when, int n);
  // The id a file gives way to when another file of other bytes claims its id: the same on
  // every installation.
  static int MovedId(int id, const std::string& content);

 private:
  struct State {
    bool live = false;
    FolderInfo folder;
    FileNameInfo file;
    ItemMark mark;
  };
  using States = std::map<int, State>;

  void Begin(const TreeSnapshot* base, const TreeSnapshot& remote);
  TreeSnapshot Stamped(const TreeSnapshot* base, const TreeSnapshot& tree, bool local);
  template <class Tree>
  static States FoldersOf(Tree& tree);
  template <class Tree>
  static States FilesOf(Tree& tree);
  void SeparateClashes(States& local, States& remote, const TreeSnapshot* base);
  void Choose(States& local, States& remote, bool files);
  bool KeepStored(int id, State& chosen, const State* other);
  bool NamedBefore(int id, const State* other) const;
  bool SeenAndDropped(const State& mine) const;
  void ClampFuture(States& states) const;
  void Put(int id, State&& state, bool files);
  void FixParents();
  void BreakCycles();
  bool ResolveNames();
  void RebuildFullNames();
  void ForgetOld();
  // The result's uploads under way: each installation's newest word, this one's from `pending`.
  void Announce(const TreeSnapshot* base, const TreeSnapshot* remote);
  void Bury(int id, bool file, bool purged);
  void Touch(std::map<int, ItemMark>& marks, int id);
  std::string PathOf(int folder_id, const std::string& name) const;
  void Note(const std::string& path, MergeNote note, const std::string& detail = "",
            bool lost = false);

  const TreeSnapshot* base_ = nullptr;
  // Of a marked remote tree: the newest stamp of each writer it carries, and its folder ids.
  std::map<int64_t, int64_t> remote_seen_;
  std::set<int> remote_folders_;
  Stamp fresh_;        // what the merge changes
  Stamp local_fresh_;  // what changed here since the base
};
