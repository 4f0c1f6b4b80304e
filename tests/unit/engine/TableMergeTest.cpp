// The three-way merge of folder trees, one row per rule.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/TableMerge.h"

namespace {

// A tree written as "d5:1:docs f7:5:a.txt": folders d<id>:<parent>:<name>, files
// f<id>:<folder>:<name>; the root is always there.
TreeSnapshot Tree(const std::string& text) {
  TreeSnapshot tree;
  FolderInfo root;
  root.name = root.full_name = "\\";
  root.id = kRootFolderId;
  tree.folders[kRootFolderId] = root;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    size_t a = item.find(':'), b = item.find(':', a + 1);
    int id = std::stoi(item.substr(1, a - 1)), parent = std::stoi(item.substr(a + 1, b - a - 1));
    std::string name = item.substr(b + 1);
    if (item[0] == 'd') {
      tree.folders[id] = FolderInfo{name, id, parent, "", 0};
    } else {
      tree.files[id] = FileNameInfo{name, id, parent};
    }
  }
  return tree;
}

// The merged tree as sorted paths: "\docs\" for folders, "\docs\a.txt#7" for files.
std::string Paths(const TreeSnapshot& tree) {
  std::set<std::string> paths;
  for (const auto& [id, folder] : tree.folders)
    if (id != kRootFolderId) paths.insert(folder.full_name);
  for (const auto& [id, file] : tree.files)
    paths.insert(tree.folders.at(file.folder_id).full_name + file.file_name + "#" +
                 std::to_string(id));
  std::string text;
  for (const std::string& path : paths) text += (text.empty() ? "" : " ") + path;
  return text;
}

// A tree as the installation `origin` publishes it after changing `base` into it.
TreeSnapshot Marked(const TreeSnapshot* base, const std::string& text, int64_t origin) {
  TableMerge writer;
  writer.origin = origin;
  writer.Mark(base, Tree(text));
  return writer.result;
}

struct Case {
  const char* name;
  const char* base;  // nullptr: never synced
  const char* local;
  const char* remote;
  const char* merged;
};

TEST(TableMergeTest, Rules) {
  const Case cases[] = {
      {"adds from both sides", "", "f7:1:a", "f8:1:b", "\\a#7 \\b#8"},
      {"never synced keeps its own", nullptr, "f7:1:mine d3:1:new", "f8:1:theirs",
       "\\mine#7 \\new\\ \\theirs#8"},
      {"remote delete applies", "f7:1:a f8:1:b", "f7:1:a f8:1:b", "f8:1:b", "\\b#8"},
      {"local delete applies", "f7:1:a f8:1:b", "f8:1:b", "f7:1:a f8:1:b", "\\b#8"},
      {"remote rename applies", "f7:1:a", "f7:1:a", "f7:1:z", "\\z#7"},
      {"renames on both sides of different items", "f7:1:a f8:1:b", "f7:1:x f8:1:b",
       "f7:1:a f8:1:y", "\\x#7 \\y#8"},
      {"delete against remote rename keeps it", "f7:1:a", "", "f7:1:renamed", "\\renamed#7"},
      {"local rename against remote delete keeps it", "f7:1:a", "f7:1:renamed", "", "\\renamed#7"},
      {"put into a folder renamed remotely", "d5:1:f", "d5:1:f f9:5:new", "d5:1:g",
       "\\g\\ \\g\\new#9"},
      {"put into a folder deleted remotely keeps the folder", "d5:1:f d6:5:sub",
       "d5:1:f d6:5:sub f9:6:new", "", "\\f\\ \\f\\sub\\ \\f\\sub\\new#9"},
      {"remote put into a folder deleted here keeps the folder", "d5:1:f", "", "d5:1:f f9:5:new",
       "\\f\\ \\f\\new#9"},
      {"folders of one name made on both sides become one", "", "d5:1:photos f7:5:a",
       "d6:1:photos f8:6:b", "\\photos\\ \\photos\\a#7 \\photos\\b#8"},
      {"moves into each other end without a cycle", "d5:1:x d6:1:y", "d5:6:x d6:1:y",
       "d5:1:x d6:5:y", "\\x\\ \\x\\y\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableMerge merge;
    const TreeSnapshot base = Marked(nullptr, c.base ? c.base : "", 9);
    const TreeSnapshot remote = Marked(c.base ? &base : nullptr, c.remote, 2);
    ASSERT_TRUE(merge.Merge(c.base ? &base : nullptr, Tree(c.local), remote));
    EXPECT_EQ(Paths(merge.result), c.merged);
  }
}

TEST(TableMergeTest, SameNameKeepsBothUnlessTheBytesAreTheSame) {
  std::map<int, std::string> contents = {{7, "aa:3"}, {8, "bb:4"}, {9, "aa:3"}};
  const std::map<int, int> times = {{7, 1765812000}, {8, 1765812600}, {9, 5}, {10, 5}};
  auto setup = [&](TableMerge& merge) {
    merge.content_of = [&](int id) { return contents[id]; };
    merge.file_time = [&](int id) { return times.at(id); };
  };
  TableMerge merge;
  setup(merge);
  TreeSnapshot base = Tree("");
  ASSERT_TRUE(
      merge.Merge(&base, Tree("f8:1:same.txt f9:1:dup.txt"), Tree("f7:1:same.txt f10:1:dup.txt")));
  EXPECT_EQ(merge.result.files.at(7).file_name, "same.txt") << "the older file keeps its name";
  const std::string renamed = merge.result.files.at(8).file_name;
  EXPECT_EQ(renamed, TableMerge::ConflictName("same.txt", false, times.at(8), 1));
  EXPECT_EQ(renamed.rfind("same (冲突 ", 0), 0u);
  EXPECT_EQ(merge.result.files.count(10), 1u) << "content of 10 unknown: both kept";

  // The file stored first keeps the name even when the other one is older; the other's
  // conflict name carries its own time.
  TableMerge stored_first;
  setup(stored_first);
  stored_first.file_order = [](int id) { return id == 8 ? 3 : 40; };
  ASSERT_TRUE(stored_first.Merge(&base, Tree("f8:1:same.txt"), Tree("f7:1:same.txt")));
  EXPECT_EQ(stored_first.result.files.at(8).file_name, "same.txt");
  EXPECT_EQ(stored_first.result.files.at(7).file_name,
            TableMerge::ConflictName("same.txt", false, times.at(7), 1));

  contents[10] = "aa:3";
  TableMerge again;
  setup(again);
  ASSERT_TRUE(again.Merge(&base, Tree("f9:1:dup.txt"), Tree("f10:1:dup.txt")));
  EXPECT_EQ(Paths(again.result), "\\dup.txt#9");
  EXPECT_EQ(again.dropped_local, std::set<int>{10});
}

// Two installations that published at the same time each merge the other's table: both must
// reach the same tree, or they would replace each other's table for ever.
TEST(TableMergeTest, BothSidesOfARaceReachTheSameTree) {
  const std::map<int, std::string> contents = {{7, "a:1"}, {8, "b:2"}, {9, "c:3"}, {10, "a:1"}};
  const struct {
    const char* base;
    const char* one;
    const char* two;
  } races[] = {
      {"", "f7:1:same.txt", "f8:1:same.txt"},
      {"", "f7:1:same.txt f9:1:x", "f8:1:same.txt f10:1:same.txt"},
      {"f7:1:a", "f7:1:x", "f7:1:y"},
      {"d5:1:f", "d5:1:g", "d5:1:h f8:5:in"},
      {"", "d5:1:photos f7:5:a", "d6:1:photos f8:6:b"},
      {"d5:1:x d6:1:y", "d5:6:x d6:1:y", "d5:1:x d6:5:y"},
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.one + std::string(" / ") + race.two);
    const TreeSnapshot base = Marked(nullptr, race.base, 9);
    TableMerge one, two, one_writes, two_writes;
    one.origin = one_writes.origin = 1;
    two.origin = two_writes.origin = 2;
    for (TableMerge* merge : {&one, &two, &one_writes, &two_writes}) {
      merge->content_of = [&](int id) { return contents.at(id); };
      merge->file_time = [](int id) { return 1000 - id; };
    }
    one_writes.Mark(&base, Tree(race.one));
    two_writes.Mark(&base, Tree(race.two));
    ASSERT_TRUE(one.Merge(&base, Tree(race.one), two_writes.result));
    ASSERT_TRUE(two.Merge(&base, Tree(race.two), one_writes.result));
    EXPECT_EQ(Paths(one.result), Paths(two.result));
    // Each then takes in the other's merged table: the marks agree too, so neither publishes
    // again.
    TableMerge one_again, two_again;
    one_again.origin = 1;
    two_again.origin = 2;
    for (TableMerge* merge : {&one_again, &two_again})
      merge->content_of = [&](int id) { return contents.count(id) ? contents.at(id) : ""; };
    auto bare = [](TreeSnapshot tree) {
      tree.marked = false;
      tree.file_marks.clear();
      tree.folder_marks.clear();
      return tree;
    };
    ASSERT_TRUE(one_again.Merge(&one.result, bare(one.result), two.result));
    ASSERT_TRUE(two_again.Merge(&two.result, bare(two.result), one.result));
    EXPECT_EQ(Paths(one_again.result), Paths(one.result));
    EXPECT_TRUE(one_again.result.file_marks == two_again.result.file_marks);
    EXPECT_TRUE(one_again.result.folder_marks == two_again.result.folder_marks);
  }
}

TEST(TableMergeTest, ConflictNames) {
  const time_t when = 1765812600;
  const std::string stamp = TableMerge::ConflictName("x", true, when, 1);
  const std::string middle = stamp.substr(1);  // " (冲突 ...)"
  EXPECT_EQ(TableMerge::ConflictName("a.txt", false, when, 1), "a" + middle + ".txt");
  EXPECT_EQ(TableMerge::ConflictName(".bashrc", false, when, 1), ".bashrc" + middle);
  EXPECT_EQ(TableMerge::ConflictName("v1.2", true, when, 1), "v1.2" + middle);
  EXPECT_EQ(TableMerge::ConflictName("a.txt", false, when, 2),
            "a" + middle.substr(0, middle.size() - 1) + " 2).txt");
}

// One id, two files of other bytes. A file no table of ours named yet gives way while its source
// is at hand; between two published files the smaller bytes keep the id. The file that gives way
// moves to an id every installation computes alike, or waits for its owner to move it.
TEST(TableMergeTest, IdDrawnTwiceKeepsTwoFiles) {
  const struct {
    bool published;
    bool mine_smaller;
    bool renumbered;
  } cases[] = {{false, true, true}, {false, false, true}, {true, true, false}, {true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.published ? "published" : "new") +
                 (c.mine_smaller ? ", local bytes sort first" : ", remote bytes sort first"));
    const std::string mine = c.mine_smaller ? "aa:1" : "bb:2",
                      theirs = c.mine_smaller ? "bb:2" : "aa:1";
    TableMerge merge;
    merge.content_of = [&](int) { return mine; };
    TreeSnapshot remote = Tree("f7:1:theirs.txt");
    remote.marked = true;
    ItemMark mark;
    mark.stamp = Stamp{5, 9};
    mark.content = theirs;
    remote.file_marks[7] = mark;
    TreeSnapshot base = Tree(c.published ? "f7:1:mine.txt" : "");
    ASSERT_TRUE(merge.Merge(&base, Tree("f7:1:mine.txt"), remote));
    if (!c.renumbered) {
      EXPECT_EQ(Paths(merge.result), "\\mine.txt#7");
      EXPECT_TRUE(merge.renumbered.empty());
    } else {
      const int moved = TableMerge::MovedId(7, mine);
      EXPECT_EQ(Paths(merge.result), "\\mine.txt#" + std::to_string(moved) + " \\theirs.txt#7");
      EXPECT_EQ(merge.renumbered, (std::map<int, int>{{7, moved}}));
      EXPECT_EQ(merge.result.file_marks.at(moved).content, mine);
    }
  }
}

}  // namespace
