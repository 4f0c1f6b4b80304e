/*
 * Computes the difference between two snapshots of a disk's tree, replays it on a snapshot and
 * carries it as text. Between compares the five maps one by one: items to set go into `changed`,
 * keys to erase into the gone sets. ApplyTo replays both, and Text writes the changed items
 * through FolderTable, then the keys gone. Parse splits the text at the section line and reads the
 * halves back the same way.
 */
#include "message/TreeDelta.h"

#include "message/EmlReader.h"
#include "message/FolderTable.h"

namespace {

// Compared for records found under one key, so the id is left out.
bool SameFolder(const FolderInfo& a, const FolderInfo& b) {
  return a.name == b.name && a.parent_id == b.parent_id && a.full_name == b.full_name &&
         a.time == b.time;
}

bool SameFile(const FileNameInfo& a, const FileNameInfo& b) {
  return a.file_name == b.file_name && a.folder_id == b.folder_id;
}

// The items of `to` that `from` lacks or holds otherwise go into `changed`; the keys of `from`
// that `to` lacks into `gone`.
template <class Map, class Same, class Key>
void Compare(const Map& from, const Map& to, Map& changed, std::set<Key>& gone, Same same) {
  // With `from` {1:a, 2:b} and `to` {2:c, 3:d}, `changed` gets {2:c, 3:d} and `gone` gets {1}.
  for (const auto& [key, item] : to) {
    auto old = from.find(key);
    if (old == from.end() || !same(old->second, item)) changed.emplace(key, item);
  }
  for (const auto& entry : from)
    if (to.count(entry.first) == 0) gone.insert(entry.first);
}

template <class Map, class Key>
void Apply(const Map& changed, const std::set<Key>& gone, Map& tree) {
  for (const Key& key : gone) tree.erase(key);
  // Assignment replaces an item already there; emplace would keep the old one.
  for (const auto& [key, item] : changed) tree[key] = item;
}

template <class Key>
void GoneLines(const char* kind, const std::set<Key>& keys, std::string& text) {
  for (const Key& key : keys) text += std::string("-") + kind + "|" + std::to_string(key) + "\r\n";
}

}  // namespace

TreeDelta TreeDelta::Between(const TreeSnapshot& from, const TreeSnapshot& to) {
  TreeDelta delta;
  delta.changed.marked = to.marked;
  auto equal = [](const auto& a, const auto& b) { return a == b; };
  Compare(from.folders, to.folders, delta.changed.folders, delta.folders_gone, SameFolder);
  Compare(from.files, to.files, delta.changed.files, delta.files_gone, SameFile);
  Compare(from.folder_marks, to.folder_marks, delta.changed.folder_marks, delta.folder_marks_gone,
          equal);
  Compare(from.file_marks, to.file_marks, delta.changed.file_marks, delta.file_marks_gone, equal);
  Compare(from.uploads, to.uploads, delta.changed.uploads, delta.uploads_gone, equal);
  return delta;
}

void TreeDelta::ApplyTo(TreeSnapshot& tree) const {
  Apply(changed.folders, folders_gone, tree.folders);
  Apply(changed.files, files_gone, tree.files);
  Apply(changed.folder_marks, folder_marks_gone, tree.folder_marks);
  Apply(changed.file_marks, file_marks_gone, tree.file_marks);
  Apply(changed.uploads, uploads_gone, tree.uploads);
  tree.marked = changed.marked;
}

// `marked` is not counted: it is a flag of the whole tree, not an item.
size_t TreeDelta::size() const {
  return changed.folders.size() + changed.files.size() + changed.folder_marks.size() +
         changed.file_marks.size() + changed.uploads.size() + folders_gone.size() +
         files_gone.size() + folder_marks_gone.size() + file_marks_gone.size() +
         uploads_gone.size();
}

std::string TreeDelta::Text() const {
  // Parse expects a line end before the section line, so the table text has to end with one.
  std::string text = FolderTable::BuildText(changed) + kGoneSection + "\r\n";
  GoneLines("d", folders_gone, text);
  GoneLines("f", files_gone, text);
  GoneLines("md", folder_marks_gone, text);
  GoneLines("mf", file_marks_gone, text);
  GoneLines("w", uploads_gone, text);
  return text;
}

bool TreeDelta::Parse(std::string_view text, TreeDelta& delta) {
  delta = TreeDelta{};
  const std::string marker = std::string("\r\n") + kGoneSection + "\r\n";
  const size_t at = text.rfind(marker);
  if (text.size() > FolderTable::kMaxText || at == std::string_view::npos) return false;
  // Filled apart and moved out at the end, so a refusal halfway leaves `delta` empty.
  TreeDelta read;
  // The two bytes added keep the line end of the table's last line in the table's half.
  if (!FolderTable::ParseSnapshot(text.substr(0, at + 2), read.changed)) return false;
  std::string_view rest = text.substr(at + marker.size());
  size_t lines = 0;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    // A last line without its line end is refused, so a text cut short there does not pass.
    if (end == std::string_view::npos || ++lines > FolderTable::kMaxEntries) return false;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const size_t bar = line.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string_view kind = line.substr(0, bar), key = line.substr(bar + 1);
    // Origins are 64-bit, so they are read before the int ids below.
    if (kind == "-w") {
      const int64_t origin = EmlReader::ParseNumber(key);
      // Printing the number back admits one spelling per key: "007" would print as "7" and is
      // refused.
      if (origin <= 0 || std::to_string(origin) != key) return false;
      read.uploads_gone.insert(origin);
      continue;
    }
    const int id = EmlReader::SmallNumber(key);
    if (id <= 0 || std::to_string(id) != key) return false;
    if (kind == "-d")
      read.folders_gone.insert(id);
    else if (kind == "-f")
      read.files_gone.insert(id);
    else if (kind == "-md")
      read.folder_marks_gone.insert(id);
    else if (kind == "-mf")
      read.file_marks_gone.insert(id);
    else
      return false;
  }
  delta = std::move(read);
  return true;
}
