/*
 * Checks that the difference between two tree snapshots can stand in for the second one. Disk
 * builds a marked tree, a test changes a copy, and TreeDelta::Between collects what differs;
 * applying that to the first tree must give the second, both directly and after a trip through
 * text. Trees are compared by their BuildText output. The last test sends the text through a
 * change message and follows the chain fields in both its header and its body. The delta text is
 * in wire form, so FromWire comes before Parse.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/Base64.h"
#include "app/Paths.h"
#include "catalog/Records.h"
#include "engine/MailboxScan.h"
#include "message/FolderTable.h"
#include "message/TextCodec.h"
#include "message/TreeDelta.h"
#include "support/TempHome.h"

namespace {

// All marks share the second stamp value 7, so within these tests only the clock tells a newer
// mark from an older one.
ItemMark Mark(int64_t clock, const std::string& content) {
  ItemMark mark;
  mark.stamp = Stamp{clock, 7};
  mark.content = content;
  return mark;
}

// A marked disk of `files` files in ten folders, one of them deleted into the trash and one
// upload under way.
TreeSnapshot Disk(int files = 40) {
  TreeSnapshot tree;
  tree.marked = true;
  tree.folders[kRootFolderId] = FolderInfo{"\\", kRootFolderId, 0, "\\", 0};
  for (int f = 0; f < 10; ++f) {
    const int id = 100 + f;
    tree.folders[id] = FolderInfo{"d" + std::to_string(f), id, 1, "\\d" + std::to_string(f) + "\\",
                                  1700000000 + f};
    tree.folder_marks[id].stamp = Stamp{f + 1, 7};
  }
  for (int i = 0; i < files; ++i) {
    // File ids start at 1000 and go round the ten folders: with 40 files, folder 109 holds 1009,
    // 1019, 1029 and 1039. The case that removes a folder relies on this.
    const int id = 1000 + i;
    tree.files[id] = FileNameInfo{"f" + std::to_string(i) + ".jpg", id, 100 + i % 10};
    tree.file_marks[id] = Mark(i + 1, "0123456789abcdef0123456789abcdef:10");
  }
  ItemMark gone = Mark(90, "fedcba9876543210fedcba9876543210:5");
  gone.deleted = true;
  gone.deleted_from = Stamp{3, 7};
  gone.deleted_at = 1700000500;
  gone.parent = 100;
  gone.name = "old.txt";
  gone.path = "\\d0\\";
  // File 900 has a mark but no entry in files, which is how a deleted item stands in the tree.
  tree.file_marks[900] = gone;
  tree.uploads[7] = UploadAnnouncement{2, {UploadNotice{950, "aa:1", 1700000600}}};
  return tree;
}

// Raises the clock along with the name, so a rename touches two items, the file entry and its
// mark.
void Rename(TreeSnapshot& t, int id, const std::string& name) {
  t.files[id].file_name = name;
  t.file_marks[id].stamp.clock += 100;
}

TEST(TreeDeltaTest, AppliedToTheFirstTreeGivesTheSecond) {
  struct Case {
    const char* what;
    std::function<void(TreeSnapshot&)> change;
    // An entry and its mark count separately, and so does each removal. Removing folder 109 gives
    // 10: the folder, its mark, four files and four marks.
    size_t items;  // named by the delta
  };
  const Case cases[] = {
      {"nothing", [](TreeSnapshot&) {}, 0},
      {"a rename", [](TreeSnapshot& t) { Rename(t, 1003, "renamed.jpg"); }, 2},
      {"a move to another folder",
       [](TreeSnapshot& t) {
         t.files[1004].folder_id = 109;
         t.file_marks[1004].stamp.clock += 100;
       },
       2},
      {"a delete into the trash",
       [](TreeSnapshot& t) {
         // The entry goes but the mark stays and changes, so this is one removal and one change.
         t.files.erase(1005);
         t.file_marks[1005].deleted = true;
         t.file_marks[1005].deleted_at = 1700000700;
       },
       2},
      {"a new file",
       [](TreeSnapshot& t) {
         t.files[5000] = FileNameInfo{"new.jpg", 5000, 103};
         t.file_marks[5000] = Mark(500, "11:3");
       },
       2},
      {"a folder renamed, its path changed",
       [](TreeSnapshot& t) {
         t.folders[102].name = "two";
         t.folders[102].full_name = "\\two\\";
         t.folder_marks[102].stamp.clock += 100;
       },
       2},
      {"the trash emptied", [](TreeSnapshot& t) { t.file_marks.erase(900); }, 1},
      {"an upload announced anew",
       [](TreeSnapshot& t) {
         // An installation's announcement is one item however many files it lists, so adding a
         // notice counts as 1.
         t.uploads[7].files.push_back(UploadNotice{951, "bb:2", 1});
       },
       1},
      {"an installation's uploads ended", [](TreeSnapshot& t) { t.uploads.erase(7); }, 1},
      {"another installation's uploads begin",
       [](TreeSnapshot& t) {
         t.uploads[1LL << 40] = UploadAnnouncement{1, {}};
       },
       1},
      {"a folder and its files gone",
       [](TreeSnapshot& t) {
         t.folders.erase(109);
         t.folder_marks.erase(109);
         for (int id : {1009, 1019, 1029, 1039}) {
           t.files.erase(id);
           t.file_marks.erase(id);
         }
       },
       10},
      {"a name that is the gone line",
       [](TreeSnapshot& t) {
         // Its table line contains "[gone]" only as a field, and must not be taken for the line
         // that starts the removals. It has no mark, so it counts once.
         t.folders[300] = FolderInfo{"[gone]", 300, 1, "\\[gone]\\", 0};
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TreeSnapshot from = Disk();
    TreeSnapshot to = from;
    c.change(to);
    const TreeDelta delta = TreeDelta::Between(from, to);
    EXPECT_EQ(delta.size(), c.items);
    TreeSnapshot applied = from;
    delta.ApplyTo(applied);
    EXPECT_EQ(FolderTable::BuildText(applied), FolderTable::BuildText(to));
    TreeDelta read;
    ASSERT_TRUE(TreeDelta::Parse(TextCodec::FromWire(delta.Text()), read)) << delta.Text();
    EXPECT_EQ(read.size(), c.items);
    // Starts again from the first tree, so that nothing done by the direct delta can hide a loss
    // in the text.
    TreeSnapshot reapplied = from;
    read.ApplyTo(reapplied);
    EXPECT_EQ(FolderTable::BuildText(reapplied), FolderTable::BuildText(to))
        << "the text carries the whole delta";
  }
}

// The point of it: one change on a big disk costs its own lines, not the disk's.
TEST(TreeDeltaTest, OneChangeOnABigDiskIsAFewLines) {
  // With 20000 files the full table passes a million bytes, while the delta has only the renamed
  // file's line, its mark and the fixed section lines.
  const TreeSnapshot from = Disk(20000);
  TreeSnapshot to = from;
  Rename(to, 1500, "holiday.jpg");
  const std::string text = TreeDelta::Between(from, to).Text();
  EXPECT_LT(text.size(), 200u) << text;
  EXPECT_GT(FolderTable::BuildText(to).size(), 1000000u);
}

TEST(TreeDeltaTest, TextThatIsNotAWholeDeltaIsRefused) {
  // A valid table that lacks only the gone section, so each refusal below comes from what is added
  // after it.
  const std::string head = "[folder]\r\n1|0|\\|\\|0\r\n\r\n[ftable]\r\n7|1|a.txt\r\n";
  const struct {
    const char* what;
    // Ids in the gone section are read strictly: a blank, a word, zero or an out-of-range number
    // refuses the whole text, unlike the lenient numbers in a table line. Skipping a bad removal
    // would leave an item in the tree unnoticed.
    std::string text;
  } cases[] = {
      {"a table, no gone line", head},
      {"gone line without its end", head + "[gone]"},
      {"an unknown kind", head + "[gone]\r\n-x|5\r\n"},
      {"no id", head + "[gone]\r\n-f|\r\n"},
      {"id zero", head + "[gone]\r\n-f|0\r\n"},
      {"an id past the range", head + "[gone]\r\n-f|99999999999\r\n"},
      {"blanks around the id", head + "[gone]\r\n-f| 5\r\n"},
      {"a word for an id", head + "[gone]\r\n-d|five\r\n"},
      {"a negative installation", head + "[gone]\r\n-w|-3\r\n"},
      {"a line without its end", head + "[gone]\r\n-f|5"},
      {"no kind", head + "[gone]\r\n|5\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TreeDelta delta;
    // Filled beforehand, so the check below also proves that old content is cleared on failure.
    delta.files_gone.insert(1);
    EXPECT_FALSE(TreeDelta::Parse(c.text, delta));
    EXPECT_TRUE(delta.empty()) << "nothing of a refused text is kept";
  }
  TreeDelta delta;
  // 1099511627776 is 2 to the power 40: installation ids need 64 bits, while file ids must fit an
  // int. The lines ahead of the gone section arrive in changed.
  ASSERT_TRUE(TreeDelta::Parse(head + "[gone]\r\n-f|5\r\n-w|1099511627776\r\n", delta));
  EXPECT_EQ(delta.files_gone, (std::set<int>{5}));
  EXPECT_EQ(delta.uploads_gone, (std::set<int64_t>{1LL << 40}));
  EXPECT_EQ(delta.changed.files.at(7).file_name, "a.txt");
}

// A change message names what it follows and who wrote it, in its header for the scan and in its
// text (which the digest and a disk's seal cover) for the reader; earlier versions, which read
// only "X-vlq-info", never take it for a table.
TEST(TreeDeltaTest, ChangeMessageCarriesItsChainAndIsNoTable) {
  TempHome home;
  CreateDataFolders();
  const TreeSnapshot from = Disk();
  TreeSnapshot to = from;
  Rename(to, 1002, "renamed.jpg");
  const std::string follows = "0123456789abcdef0123456789abcdef";
  std::string path;
  FileInfo record;
  // The arguments after the text are the version, the digest of the message it follows, the origin
  // and the sequence number; the checks below expect them back in that order.
  ASSERT_TRUE(FolderTable::WriteChange(TreeDelta::Between(from, to).Text(), 9, follows, 77, 3,
                                       "alice@example.com", TempDir(), path, record));
  const std::string message = ReadWholeFile(path);
  EXPECT_EQ(message.find("X-vlq-info:"), std::string::npos);
  FileInfo meta;
  TreeDelta delta;
  ASSERT_TRUE(FolderTable::ParseChange(message, delta, meta));
  EXPECT_EQ(meta.kind, kRecordChange);
  EXPECT_EQ(meta.file_id, 9) << "the tree's version";
  EXPECT_EQ(meta.md5, record.md5);
  EXPECT_EQ(meta.follows, follows);
  EXPECT_EQ(meta.origin, 77);
  EXPECT_EQ(meta.seq, 3);
  TreeSnapshot applied = from;
  delta.ApplyTo(applied);
  EXPECT_EQ(FolderTable::BuildText(applied), FolderTable::BuildText(to));
  TreeSnapshot tree;
  EXPECT_FALSE(FolderTable::ParseFolderTable(message, tree, meta)) << "a change is no table";

  // The 4 keeps the blank line that ends the header, so the scan sees a complete header and no
  // body.
  const std::string header = message.substr(0, message.find("\r\n\r\n") + 4);
  IndexedMessage indexed;
  ASSERT_TRUE(MailboxScan::ReadHeader("5", header, indexed));
  EXPECT_EQ(indexed.kind, kMessageChange);
  EXPECT_EQ(indexed.meta.file_id, 9);

  // The header's chain altered: the text still says what the change follows.
  const size_t start = message.find("X-vlq-change: ") + 14;
  const size_t end = message.find("\r\nMIME-Version");
  std::string encoded = message.substr(start, end - start), unfolded;
  // The header value is folded, so line ends and tabs are taken out before decoding.
  for (char c : encoded)
    if (c != '\r' && c != '\n' && c != '\t') unfolded += c;
  std::string json = Base64::Decode(unfolded);
  // Both digests have 32 characters, so the JSON keeps its length and only the followed digest
  // differs.
  json.replace(json.find(follows), follows.size(), "ffffffffffffffffffffffffffffffff");
  const std::string forged = message.substr(0, start) + Base64::Encode(json) + message.substr(end);
  // The scan reads the header alone and so reports the altered value. ParseChange also has the
  // text, finds that the two disagree and refuses the message.
  ASSERT_TRUE(MailboxScan::ReadHeader("6", forged.substr(0, forged.find("\r\n\r\n") + 4), indexed));
  EXPECT_EQ(indexed.meta.follows, "ffffffffffffffffffffffffffffffff");
  EXPECT_FALSE(FolderTable::ParseChange(forged, delta, meta));
  std::string table_path;
  // Version and tree match the change written above, so the refusal below depends on the kind of
  // message alone.
  ASSERT_TRUE(FolderTable::WriteMessage(FolderTable::BuildText(to), 9, "alice@example.com",
                                        TempDir(), table_path, record));
  EXPECT_FALSE(FolderTable::ParseChange(ReadWholeFile(table_path), delta, meta))
      << "a table is no change";
}

}  // namespace
