#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/Records.h"
#include "service/DiskItems.h"

class TreeStore;

// The engine's picture of a whole disk: full name of each folder -> its children by name.
// A folder child has kind 2, a file child kind 1; a file replaces a folder of the same name.
// Shared by the workers and the user operations; the lock guards only the swap and the reads.
class FolderTree {
 public:
  using Children = FolderItems;
  using Map = TreeFolders;

  // A tree read from the catalog, numbered by when its reading began.
  struct Snapshot {
    uint64_t ticket = 0;
    Map tree;
  };

  // Builds the tree from the catalog with two queries (Read, then Install); false keeps the
  // old tree.
  bool Rebuild(TreeStore& store);
  // The two halves of Rebuild. Rebuilds run on several threads at once: Install takes a
  // snapshot only when no reading that began later was installed before it, and puts back
  // the Inserts made since its reading began, so a slow old reading never hides a newer one.
  // Every snapshot a Read gave is handed to Install.
  bool Read(TreeStore& store, Snapshot& snapshot);
  void Install(Snapshot snapshot);
  // Adds or replaces one child of a folder the tree has, as the catalog now holds it: what a
  // rebuild would give, without reading the whole disk for each file added.
  void Insert(const std::string& full_name, const FileEntry& entry);
  Map Copy() const;
  bool Empty() const;
  // Counts the rebuilds that changed something: a view compares it to know it is stale.
  uint64_t generation() const { return generation_.load(); }

  // Lookups under the lock, without copying the tree.
  bool List(const std::string& full_name, Children& children) const;
  bool GetItem(const std::string& path, FileEntry& entry) const;
  bool HasFolder(const std::string& full_name) const;
  // How many levels of folders lie below the folder (0: none).
  int Height(const std::string& full_name) const;

 private:
  struct Inserted {
    uint64_t ticket = 0;
    std::string full_name;
    FileEntry entry;
  };
  // One child into a tree; false when the tree lacks the folder.
  static bool Put(Map& tree, const std::string& full_name, const FileEntry& entry);

  mutable std::mutex lock_;
  Map tree_;
  std::atomic<uint64_t> generation_{1};
  std::atomic<uint64_t> tickets_{0};
  std::atomic<int> reading_{0};     // Reads not installed yet
  uint64_t installed_ = 0;          // the ticket of the tree in place
  std::vector<Inserted> inserted_;  // Inserts a Read under way may not hold
};
