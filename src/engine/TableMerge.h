#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/Records.h"

// Brings the local tree and a folder table from the mailbox together against the table both
// started from (the base), item by item by id. Pure: no catalog, no network; the table sync
// of the download worker calls it inside the catalog transaction that writes the result.
//
// Rules: adds, new folders, renames, moves and deletes of both sides apply; a delete against a
// rename or move keeps the item; a file or folder put into a folder the other side deleted
// keeps that folder; the same name made twice in one folder keeps both, the local one under a
// conflict name, except two folders (merged into one) and two files of the same bytes (one kept).
// Every choice depends only on the two trees, so both sides of a race reach the same tree.
class TableMerge {
 public:
  struct Event {
    std::string path;  // disk path of the item after the merge
    std::string text;  // what happened, as the window shows it
  };

  // The bytes a file id stands for ("md5:size"), empty when unknown.
  std::function<std::string(int file_id)> content_of;
  // Ids that part messages of two different files carry (an id drawn twice): where both sides
  // bring a new file of such an id, the local one gets a new id and is uploaded again.
  std::set<int> shared_ids;
  // The time the file's first part was stored (the same on every installation), which decides
  // who keeps a name and dates the conflict name of the other.
  std::function<int(int file_id)> file_time;
  // Picks new ids; tests may fix it.
  std::function<int(const std::set<int>& taken)> new_id;
  // When the merge ran, for the transfer list.
  time_t now = 0;

  // `base` may be null: an installation that never took a table over only adds.
  bool Merge(const TreeSnapshot* base, const TreeSnapshot& local, const TreeSnapshot& remote);

  TreeSnapshot result;
  std::map<int, int> renumbered;  // local file id -> its new id
  std::set<int> dropped_local;    // files given up for another file of the same bytes
  std::vector<Event> events;

  // "same (冲突 2026-12-15 1530).txt", with " 2", " 3", ... inside the brackets when needed.
  static std::string ConflictName(const std::string& name, bool is_folder, time_t when, int n);

 private:
  template <class Item, class Attr>
  void MergeItems(const std::map<int, Item>* base, const std::map<int, Item>& local,
                  const std::map<int, Item>& remote, Attr attr, std::map<int, Item>& out,
                  std::map<int, Item>& dropped);
  void RenumberCollisions(const TreeSnapshot& local, const TreeSnapshot& remote,
                          const TreeSnapshot* base);
  void FixParents();
  void BreakCycles();
  bool ResolveNames();
  void RebuildFullNames();
  std::string PathOf(int folder_id, const std::string& name) const;
  int FreshId();
  void Note(const std::string& path, const std::string& text);

  std::map<int, FolderInfo> dropped_folders_;
  std::map<int, FileNameInfo> dropped_files_;
};
