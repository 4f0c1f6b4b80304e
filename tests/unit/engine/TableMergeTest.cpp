// The three-way merge of folder trees, one row per rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "engine/RemoteInput.h"
#include "engine/TableMerge.h"
#include "message/FolderTable.h"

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
    merge.file_order = [&](int id) {
      return std::make_pair<int64_t, int64_t>(times.at(id), times.at(id));
    };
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
  stored_first.file_order = [&](int id) {
    return std::make_pair<int64_t, int64_t>(times.at(id), id == 8 ? 3 : 40);
  };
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
      merge->file_order = [](int id) {
        return std::make_pair<int64_t, int64_t>(1000 - id, 1000 - id);
      };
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

// A file is buried only on evidence: a table names it and no part of it is left, or a table
// lets it go. A file only this installation knows, or one with parts still in the mailbox,
// stays whatever the catalog's view of its parts (an upload ending between two reads).
TEST(TableMergeTest, FileIsBuriedOnlyOnEvidence) {
  const struct {
    const char* what;
    const char* base;
    const char* remote;
    bool any_part_left;
    const char* merged;
    bool lost;
  } cases[] = {
      {"known only here", "", "", false, "\\new.txt#7", false},
      {"never synced, known only here", nullptr, "", false, "\\new.txt#7", false},
      {"named, some parts left", "f7:1:new.txt", "f7:1:new.txt", true, "\\new.txt#7", false},
      {"named by the remote table, some parts left", "", "f7:1:new.txt", true, "\\new.txt#7",
       false},
      {"named, no part left", "f7:1:new.txt", "f7:1:new.txt", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TableMerge merge;
    merge.content_of = [](int) { return std::string("aa:3"); };
    merge.stored = [](int, const std::string&) { return false; };
    merge.absent = [&](int, const std::string&) { return !c.any_part_left; };
    TreeSnapshot base = Tree(c.base == nullptr ? "" : c.base);
    ASSERT_TRUE(
        merge.Merge(c.base == nullptr ? nullptr : &base, Tree("f7:1:new.txt"), Tree(c.remote)));
    EXPECT_EQ(Paths(merge.result), c.merged);
    const bool lost = std::any_of(merge.events.begin(), merge.events.end(),
                                  [](const TableMerge::Event& e) { return e.lost; });
    EXPECT_EQ(lost, c.lost);
  }
}

// A change made here that loses to a delete emptied from the trash elsewhere is said once, as
// lost: never first as kept.
TEST(TableMergeTest, ChangeLostToTheTrashIsSaidOnceAsLost) {
  const TreeSnapshot base = Marked(nullptr, "f7:1:a.txt", 9);
  TreeSnapshot remote = Marked(&base, "", 2);
  remote.file_marks.at(7).purged = true;
  TableMerge merge;
  merge.origin = 1;
  merge.content_of = [](int) { return std::string("aa:3"); };
  merge.stored = [](int, const std::string&) { return false; };
  ASSERT_TRUE(merge.Merge(&base, Tree("f7:1:renamed.txt"), remote));
  EXPECT_EQ(Paths(merge.result), "");
  ASSERT_EQ(merge.events.size(), 1u);
  EXPECT_TRUE(merge.events[0].lost);
  EXPECT_EQ(merge.events[0].note, MergeNote::kLostToTrash);
}

// Conflict names are the same in every time zone; a delete dated in the future counts from
// the merge, so it leaves the trash like any other.
TEST(TableMergeTest, TimesDoNotDependOnTheReader) {
  const char* saved = getenv("TZ");
  const std::string before = saved == nullptr ? "" : saved;
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(TableMerge::ConflictName("a.txt", false, 1765812600, 1),
            "a (冲突 2025-12-15 1530).txt");
  saved == nullptr ? unsetenv("TZ") : setenv("TZ", before.c_str(), 1);
  tzset();

  const TreeSnapshot base = Marked(nullptr, "f7:1:a.txt", 9);
  TreeSnapshot remote = Marked(&base, "", 2);
  remote.file_marks.at(7).deleted_at = 4000000000;
  TableMerge merge;
  merge.now = 1765812600;
  ASSERT_TRUE(merge.Merge(&base, Tree("f7:1:a.txt"), remote));
  EXPECT_EQ(merge.result.file_marks.at(7).deleted_at, merge.now);
}

// An installation names its uploads under way in what it publishes, dated when first named;
// of two tables the newer word of each installation is kept, whoever carried it.
TEST(TableMergeTest, UploadsUnderWayAreAnnounced) {
  TableMerge first;
  first.origin = 5;
  first.now = 1000;
  first.pending = {7};
  first.content_of = [](int id) { return id == 7 ? std::string("aa:3") : std::string("bb:4"); };
  ASSERT_TRUE(first.Mark(nullptr, Tree("")));
  ASSERT_EQ(first.result.uploads.count(5), 1u);
  const UploadAnnouncement announced = first.result.uploads.at(5);
  EXPECT_EQ(announced.version, 1);
  EXPECT_EQ(announced.files, (std::vector<UploadNotice>{{7, "aa:3", 1000}}));

  TableMerge later = first;
  later.now = 9000;
  ASSERT_TRUE(later.Mark(&first.result, Tree("")));
  EXPECT_EQ(later.result.uploads.at(5), announced) << "unchanged: same date, same version";

  later.pending = {7, 8};
  ASSERT_TRUE(later.Mark(&first.result, Tree("")));
  const UploadAnnouncement grown = later.result.uploads.at(5);
  EXPECT_EQ(grown.version, 2);
  EXPECT_EQ(grown.files, (std::vector<UploadNotice>{{7, "aa:3", 1000}, {8, "bb:4", 9000}}));

  // Another installation carries the older word; a merge keeps the newer one.
  TableMerge other;
  other.origin = 6;
  other.now = 9500;
  ASSERT_TRUE(other.Merge(&later.result, Tree(""), first.result));
  EXPECT_EQ(other.result.uploads.at(5), grown);
  EXPECT_EQ(other.result.uploads.count(6), 0u) << "nothing under way there: nothing said";
  // Long after, an installation gone for good no longer keeps its parts.
  other.now = 1000 + TableMerge::kAnnouncedSeconds + 1;
  ASSERT_TRUE(other.Merge(&later.result, Tree(""), first.result));
  EXPECT_EQ(other.result.uploads.at(5).files, (std::vector<UploadNotice>{{8, "bb:4", 9000}}));
}

// A table whose marks would poison every later change (a stamp at the edge of what readers
// take: the next change's would be refused) or whose mark fields are unbounded is hostile: the
// table sync sets it aside whole. No merge stamps above what such tables carry.
TEST(TableMergeTest, HostileMarksSetTheTableAside) {
  TreeSnapshot sound = Marked(nullptr, "d5:1:docs f7:5:a.txt", 3);
  sound.folders.at(5).full_name = "\\docs\\";
  ASSERT_TRUE(RemoteInput::IsSafeTree(sound));
  const struct {
    const char* what;
    std::function<void(TreeSnapshot&)> spoil;
  } cases[] = {
      {"a stamp at the readers' limit",
       [](TreeSnapshot& t) { t.file_marks.at(7).stamp.clock = FolderTable::kMaxMarkNumber; }},
      {"a stamp past the merge's limit",
       [](TreeSnapshot& t) { t.folder_marks.at(5).stamp.clock = RemoteInput::kMaxStamp + 1; }},
      {"a delete seen from a poisoned stamp",
       [](TreeSnapshot& t) {
         t.file_marks.at(7).deleted = true;
         t.file_marks.at(7).deleted_from.clock = RemoteInput::kMaxStamp + 1;
       }},
      {"a 30 MB name field",
       [](TreeSnapshot& t) { t.file_marks.at(7).name.assign(30 << 20, 'n'); }},
      {"a long content field", [](TreeSnapshot& t) { t.file_marks.at(7).content.assign(65, 'c'); }},
      {"a long path field",
       [](TreeSnapshot& t) { t.folder_marks.at(5).path.assign(1 << 20, 'p'); }},
      {"a long upload content",
       [](TreeSnapshot& t) {
         t.uploads[9].files.push_back({8, std::string(65, 'c'), 1});
       }},
      {"a name past the byte limit",
       [](TreeSnapshot& t) {
         t.files.at(7).file_name.assign(RemoteInput::kMaxNameBytes + 1, 'a');
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TreeSnapshot hostile = sound;
    c.spoil(hostile);
    EXPECT_FALSE(RemoteInput::IsSafeTree(hostile));
  }
  // Below the limit, a merge stamps above what it saw and stays far from what readers refuse.
  TreeSnapshot high = sound;
  high.file_marks.at(7).stamp.clock = RemoteInput::kMaxStamp;
  ASSERT_TRUE(RemoteInput::IsSafeTree(high));
  TableMerge merge;
  merge.origin = 4;
  ASSERT_TRUE(merge.Merge(&sound, Tree("d5:1:docs f7:5:b.txt"), high));
  for (const auto& [id, mark] : merge.result.file_marks)
    EXPECT_LT(mark.stamp.clock, FolderTable::kMaxMarkNumber);
}

// A folder deleted elsewhere so long ago that its tombstone is forgotten does not come back
// from an installation that was away: the remote tree carries later changes of the folder's
// writer, so it saw the folder and let it go. A tree that never saw it leaves it standing.
TEST(TableMergeTest, ForgottenDeleteStaysDeleted) {
  const TreeSnapshot base = Marked(nullptr, "d5:1:old f7:1:a.txt", 9);
  // The writer deleted the folder, changed something else later, and forgot the tombstone.
  TreeSnapshot later = Marked(&base, "f7:1:b.txt", 9);
  later.folder_marks.erase(5);
  TableMerge away;
  away.origin = 3;
  ASSERT_TRUE(away.Merge(&base, Tree("d5:1:old f7:1:a.txt"), later));
  EXPECT_EQ(Paths(away.result), "\\b.txt#7");

  // Changed here since the base, the folder stays; so it does against a tree of another writer
  // that never saw it.
  TableMerge renamed_here;
  renamed_here.origin = 3;
  ASSERT_TRUE(renamed_here.Merge(&base, Tree("d5:1:new f7:1:a.txt"), later));
  EXPECT_EQ(Paths(renamed_here.result), "\\b.txt#7 \\new\\");
  TreeSnapshot stranger = Marked(nullptr, "f8:1:c.txt", 4);
  TableMerge unseen;
  unseen.origin = 3;
  ASSERT_TRUE(unseen.Merge(&base, Tree("d5:1:old f7:1:a.txt"), stranger));
  EXPECT_EQ(Paths(unseen.result), "\\a.txt#7 \\c.txt#8 \\old\\");
}

}  // namespace
