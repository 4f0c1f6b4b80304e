#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "catalog/Records.h"

class TreeStore;

// The engine's picture of a whole disk: full name of each folder -> its children by name.
// A folder child has kind 2, a file child kind 1; a file replaces a folder of the same name.
// Shared by the workers and the user operations; the lock guards only the swap and the reads.
class FolderTree {
 public:
  using Children = std::map<std::string, FileEntry>;
  using Map = std::map<std::string, Children>;

  // Builds the tree from the catalog with two queries; false keeps the old tree.
  bool Rebuild(TreeStore& store);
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

 private:
  mutable std::mutex lock_;
  Map tree_;
  std::atomic<uint64_t> generation_{1};
};
