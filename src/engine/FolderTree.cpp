/*
 * Keeps an in-memory picture of the disk's folders, read whole from the catalog and patched by
 * single inserts. Read builds a snapshot without holding lock_, and Install swaps it in under the
 * lock. Both Read and Insert draw from one ticket counter, which decides whether a snapshot is
 * outdated and which inserts it may lack. Folder keys end in a backslash, as in "\docs\", and the
 * lookups depend on that form.
 */
#include "engine/FolderTree.h"

#include <algorithm>
#include <set>
#include <vector>

#include "catalog/CatalogStore.h"

namespace {

struct FolderNode {
  FolderInfo info;
  std::vector<int> children;
  std::vector<FileEntry> files;
};

// Walks from the root by parent ids, so only folders that hang from the root are listed and a
// cycle in the parent chain cannot loop.
void Walk(const std::map<int, FolderNode>& nodes, int id, const std::string& full_name,
          std::set<int>& visited, FolderTree::Map& tree) {
  // A folder already visited is left alone, which ends the recursion on a cycle.
  if (!visited.insert(id).second) return;
  const FolderNode& node = nodes.at(id);
  FolderTree::Children& children = tree[full_name];
  for (int child_id : node.children) {
    const FolderInfo& child = nodes.at(child_id).info;
    children[child.name] = FileEntry{child.name, 2, 0, child.time, 0};
  }
  // Files go in after the folders, so on an equal name the file's entry overwrites the folder's in
  // this listing.
  for (const FileEntry& file : node.files) children[file.name] = file;
  for (int child_id : node.children) {
    if (visited.count(child_id) != 0) continue;
    Walk(nodes, child_id, full_name + nodes.at(child_id).info.name + "\\", visited, tree);
  }
}

}  // namespace

bool FolderTree::Rebuild(TreeStore& store) {
  Snapshot snapshot;
  if (!Read(store, snapshot)) return false;
  Install(std::move(snapshot));
  return true;
}

bool FolderTree::Read(TreeStore& store, Snapshot& snapshot) {
  // Raised before the ticket is drawn: an Insert with a higher ticket then sees a reading under
  // way and records itself, and one with a lower ticket is in the catalog before the queries run.
  ++reading_;
  snapshot.ticket = ++tickets_;
  std::map<std::string, FolderInfo> folders;
  std::vector<std::pair<int, FileEntry>> files;
  std::map<int, FolderNode> nodes;
  if (store.GetAllFolders(folders) && store.GetAllFileEntries(files)) {
    for (const auto& entry : folders) nodes[entry.second.id].info = entry.second;
  }
  // Folder 1 is the root. A failed query leaves nodes empty and ends here too; the count is given
  // back because no Install follows.
  if (nodes.count(1) == 0) {
    --reading_;
    return false;
  }
  // A folder whose parent is unknown is not attached anywhere. The check also keeps the indexing
  // below from adding nodes to the map during the loop.
  for (const auto& [id, node] : nodes) {
    if (id != 1 && nodes.count(node.info.parent_id) != 0)
      nodes[node.info.parent_id].children.push_back(id);
  }
  for (auto& [folder_id, entry] : files) {
    auto node = nodes.find(folder_id);
    if (node != nodes.end()) node->second.files.push_back(std::move(entry));
  }
  std::set<int> visited;
  snapshot.tree.clear();
  Walk(nodes, 1, "\\", visited, snapshot.tree);
  return true;
}

void FolderTree::Install(Snapshot snapshot) {
  std::lock_guard<std::mutex> guard(lock_);
  --reading_;
  // If readings 5 and 7 overlap and 7 is installed first, 5 is dropped when it arrives.
  if (snapshot.ticket < installed_) return;  // a reading that began later is in place
  installed_ = snapshot.ticket;
  // With snapshot 7, an insert numbered 8 may have come after the query and is put in again; one
  // numbered 6 was in the catalog already.
  for (const Inserted& later : inserted_) {
    if (later.ticket > snapshot.ticket) Put(snapshot.tree, later.full_name, later.entry);
  }
  // Inserts newer than the installed ticket stay, since another reading under way may still lack
  // them.
  inserted_.erase(std::remove_if(inserted_.begin(), inserted_.end(),
                                 [&](const Inserted& done) { return done.ticket <= installed_; }),
                  inserted_.end());
  // Compared before the swap, so a rebuild that found nothing new does not make views refresh.
  if (snapshot.tree != tree_) ++generation_;
  tree_.swap(snapshot.tree);
}

bool FolderTree::Put(Map& tree, const std::string& full_name, const FileEntry& entry) {
  auto folder = tree.find(full_name);
  if (folder == tree.end()) return false;
  folder->second[entry.name] = entry;
  return true;
}

// An insert into a folder the tree lacks changes nothing now, but it is still recorded for a
// running Read whose snapshot may have that folder.
void FolderTree::Insert(const std::string& full_name, const FileEntry& entry) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t ticket = ++tickets_;
  // Only a Read under way can miss it (one that begins later reads it from the catalog).
  if (reading_ > 0) inserted_.push_back(Inserted{ticket, full_name, entry});
  if (Put(tree_, full_name, entry)) ++generation_;
}

FolderTree::Map FolderTree::Copy() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tree_;
}

bool FolderTree::Empty() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tree_.empty();
}

bool FolderTree::List(const std::string& full_name, Children& children) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto folder = tree_.find(full_name);
  if (folder == tree_.end()) return false;
  children = folder->second;
  return true;
}

bool FolderTree::GetItem(const std::string& path, FileEntry& entry) const {
  if (path == "\\") {
    entry = FileEntry{"\\", 2, 0, 0, 0};
    return true;
  }
  // "\docs\a.txt" splits into the key "\docs\" and the child "a.txt". The root has no parent to be
  // found in, hence its own answer above.
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return false;
  std::lock_guard<std::mutex> guard(lock_);
  auto folder = tree_.find(path.substr(0, slash + 1));
  if (folder == tree_.end()) return false;
  auto child = folder->second.find(path.substr(slash + 1));
  if (child == folder->second.end()) return false;
  entry = child->second;
  return true;
}

bool FolderTree::HasFolder(const std::string& full_name) const {
  std::lock_guard<std::mutex> guard(lock_);
  return tree_.count(full_name) != 0;
}

// Depth is the number of backslashes: for "\docs\" (2) with "\docs\a\b\" (4) below it, the height
// is 2.
int FolderTree::Height(const std::string& full_name) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto levels = [](const std::string& name) {
    return static_cast<int>(std::count(name.begin(), name.end(), '\\'));
  };
  int height = 0;
  // The map is sorted, so all names with this prefix stand together and the loop can stop at the
  // first one without it.
  for (auto it = tree_.lower_bound(full_name);
       it != tree_.end() && it->first.compare(0, full_name.size(), full_name) == 0; ++it)
    height = std::max(height, levels(it->first) - levels(full_name));
  return height;
}
