#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "message/WireRecords.h"

// What changed from one tree to another, item by item: the folders, files, marks and upload
// announcements added or changed (`changed`, a partial tree of their lines) and the ones gone.
// Applied to the first tree it gives the second, so a change message carries only this.
//
// As text it is a folder table of the changed items followed by a "[gone]" line and one line per
// item gone: "-d|id" a folder, "-f|id" a file, "-md|id" and "-mf|id" their marks, "-w|origin"
// an installation's uploads under way. No line of a table is "[gone]": every one has a "|".
struct TreeDelta {
  TreeSnapshot changed;
  std::set<int> folders_gone;
  std::set<int> files_gone;
  std::set<int> folder_marks_gone;
  std::set<int> file_marks_gone;
  std::set<int64_t> uploads_gone;

  static TreeDelta Between(const TreeSnapshot& from, const TreeSnapshot& to);
  void ApplyTo(TreeSnapshot& tree) const;
  // How many items it names, changed or gone.
  size_t size() const;
  bool empty() const { return size() == 0; }

  // The text in wire bytes.
  std::string Text() const;
  // Reads the text (UTF-8); false, `delta` left empty, for a text that is not a whole delta
  // (no "[gone]" line, a line there of no known kind, an id out of range, too large).
  static bool Parse(std::string_view text, TreeDelta& delta);

  static constexpr const char* kGoneSection = "[gone]";
};
