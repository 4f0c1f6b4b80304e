/*
 * Checks the text form of a folder tree and the messages that carry it. BuildText turns folders,
 * files, marks and uploads into wire text, which TextCodec::FromWire must convert back before
 * ParseText or ParseSnapshot reads it. The message tests write such a text into the temporary
 * folder, read the file again and compare it with what went in, whole or cut into pieces. Other
 * tests feed in damaged or oversized text and separate what is refused outright from what merely
 * loses a line. CreateDataFolders runs before TempDir is used.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/Paths.h"
#include "message/EmlWriter.h"
#include "message/FolderTable.h"
#include "message/TextCodec.h"
#include "support/TempHome.h"

namespace {

// The fields are name, id, parent id, full path and time, which is not the order of a table line:
// there the two ids come first, as in "1|0|\|\|0".
const FolderInfo kRoot{"\\", 1, 0, "\\", 0};

TEST(FolderTableTest, RootOnlyGivesFourLines) {
  EXPECT_EQ(FolderTable::BuildText({{"\\", kRoot}}, {}),
            "[folder]\r\n1|0|\\|\\|0\r\n\r\n[ftable]\r\n");
}

// A folder line is id, parent, name, full path and time; a file line is id, folder and name. So
// "5|1|docs|\docs\|1369749785" is folder 5 under the root, and "7|5|a.txt" puts file 7 in it.
TEST(FolderTableTest, SixLineExampleBothWays) {
  const std::string text =
      "[folder]\r\n1|0|\\|\\|0\r\n5|1|docs|\\docs\\|1369749785\r\n\r\n[ftable]\r\n7|5|a.txt\r\n";
  EXPECT_EQ(
      FolderTable::BuildText({{"\\", kRoot}, {"\\docs\\", {"docs", 5, 1, "\\docs\\", 1369749785}}},
                             {{7, {"a.txt", 7, 5}}}),
      text);
  std::vector<FolderInfo> folders;
  std::vector<FileNameInfo> files;
  ASSERT_TRUE(FolderTable::ParseText(text, folders, files));
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].full_name, "\\");
  EXPECT_EQ(folders[0].parent_id, 0);
  EXPECT_EQ(folders[1].id, 5);
  EXPECT_EQ(folders[1].parent_id, 1);
  EXPECT_EQ(folders[1].name, "docs");
  EXPECT_EQ(folders[1].full_name, "\\docs\\");
  EXPECT_EQ(folders[1].time, 1369749785);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].file_id, 7);
  EXPECT_EQ(files[0].folder_id, 5);
  EXPECT_EQ(files[0].file_name, "a.txt");
}

// Folder 3 has to come before folder 2, so ids do not decide the order: the path byte of "a",
// 0x61, is below 0xD5, the first byte of the other name. The emoji in the file name lies outside
// GB2312 and survives only because the wire text is GB18030.
TEST(FolderTableTest, NamesTravelAsGb18030InWireByteOrder) {
  std::string text = FolderTable::BuildText({{"\\", kRoot},
                                             {"\\照片\\", {"照片", 2, 1, "\\照片\\", 1}},
                                             {"\\a\\", {"a", 3, 1, "\\a\\", 1}}},
                                            {{4, {"😀.txt", 4, 2}}});
  EXPECT_NE(text.find("2|1|\xD5\xD5\xC6\xAC|\\\xD5\xD5\xC6\xAC\\|1\r\n"), std::string::npos);
  EXPECT_LT(text.find("3|1|a|"), text.find("2|1|")) << "ordered by the wire bytes";
  std::vector<FolderInfo> folders;
  std::vector<FileNameInfo> files;
  // ParseText works on converted text, so the wire bytes go through FromWire first.
  ASSERT_TRUE(FolderTable::ParseText(TextCodec::FromWire(text), folders, files));
  EXPECT_EQ(folders[2].full_name, "\\照片\\");
  EXPECT_EQ(files[0].file_name, "😀.txt");
}

// Only a missing or wrongly ended first line makes the parse fail. Other bad lines are dropped on
// their own, and the counts show what is left of the rest.
TEST(FolderTableTest, MalformedLines) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    size_t folders;
    size_t files;
  };
  // In the folder section a line such as "7|1|a" has too few fields and vanishes, so without a
  // marker line no files are found. " [ftable]" and "[ftable]x" are dropped in the same way and do
  // not start the file section.
  const Case cases[] = {
      {"no [folder] line", "1|0|\\|\\|0\r\n", false, 0, 0},
      {"[folder] without CRLF", "[folder]\n1|0|\\|\\|0\r\n", false, 0, 0},
      {"three fields in the folder section are dropped", "[folder]\r\n2|1|x\r\n", true, 0, 0},
      {"a last line without a line end is not read",
       "[folder]\r\n1|0|\\|\\|0\r\n\r\n[ftable]\r\n7|1|a\r\n8|1|b", true, 1, 1},
      {"no [ftable] gives no files", "[folder]\r\n1|0|\\|\\|0\r\n7|1|a\r\n", true, 1, 0},
      {"a folder named [ftable] is a folder, not the marker",
       "[folder]\r\n2|1|[ftable]|\\[ftable]\\|0\r\n7|1|a\r\n", true, 1, 0},
      {"only the whole line is the marker",
       "[folder]\r\n [ftable]\r\n[ftable]x\r\n[ftable]\r\n7|1|a\r\n", true, 0, 1},
      {"files need exactly three fields", "[folder]\r\n[ftable]\r\n7|1\r\n7|1|a|b\r\n7|1|ok\r\n",
       true, 0, 1},
      {"lenient numbers", "[folder]\r\n x|  -3|n|f|9z\r\n", true, 1, 0},
  };
  for (const Case& c : cases) {
    std::vector<FolderInfo> folders;
    std::vector<FileNameInfo> files;
    EXPECT_EQ(FolderTable::ParseText(c.text, folders, files), c.ok) << c.what;
    EXPECT_EQ(folders.size(), c.folders) << c.what;
    EXPECT_EQ(files.size(), c.files) << c.what;
  }
  std::vector<FolderInfo> folders;
  std::vector<FileNameInfo> files;
  // Numbers are read leniently: " x" becomes 0, "  -3" becomes -3 and "9z" becomes 9. The second
  // line lacks its time field and is still accepted.
  FolderTable::ParseText("[folder]\r\n x|  -3|n|f|9z\r\n4|1|four|\\four\\\r\n", folders, files);
  EXPECT_EQ(folders[0].id, 0);
  EXPECT_EQ(folders[0].parent_id, -3);
  EXPECT_EQ(folders[0].time, 9);
  EXPECT_GT(folders[1].time, 1700000000) << "four fields take the current time";
}

// The marks of a table read back as written; readers that do not know them see the same
// folders and files; lines that are off in any field are dropped, never guessed at.
TEST(FolderTableTest, MarksReadBackAndOldReadersSkipThem) {
  TreeSnapshot tree;
  tree.folders[1] = kRoot;
  tree.folders[5] = FolderInfo{"docs", 5, 1, "\\docs\\", 9};
  tree.files[7] = FileNameInfo{"a.txt", 7, 5};
  tree.marked = true;
  ItemMark live;
  live.stamp = Stamp{3, 1234567890123};
  live.content = "0cc175b9c0f1b6a831c399e269772661:1";
  tree.file_marks[7] = live;
  // A mark with nothing but default values must also survive the trip, not be taken for no mark.
  tree.folder_marks[5] = ItemMark{};
  // A mark of a deleted item keeps its name, path, parent and former stamp itself, since the item
  // no longer has a line in the folder or file section. The name mixes a blank with non-ASCII
  // characters to send both through the codec.
  ItemMark tomb;
  tomb.stamp = Stamp{4, 2};
  tomb.deleted = true;
  tomb.deleted_from = Stamp{2, 1};
  tomb.deleted_at = 1765812600;
  tomb.parent = 5;
  tomb.name = "照片 old.txt";
  tomb.path = "\\docs\\";
  tomb.content = "ab:3";
  tree.file_marks[9] = tomb;
  tomb.purged = true;
  tomb.content.clear();
  tree.folder_marks[11] = tomb;
  tree.uploads[1234567890123] = UploadAnnouncement{3, {{12, "ab:3", 1765812600}, {13, "cd:4", 5}}};
  // An announcement that lists no files still has to come back with its version, so it needs a
  // line of its own.
  tree.uploads[2] = UploadAnnouncement{7, {}};
  const std::string text = TextCodec::FromWire(FolderTable::BuildText(tree));
  TreeSnapshot back;
  ASSERT_TRUE(FolderTable::ParseSnapshot(text, back));
  EXPECT_TRUE(back.marked);
  EXPECT_TRUE(back.file_marks == tree.file_marks);
  EXPECT_TRUE(back.folder_marks == tree.folder_marks);
  EXPECT_TRUE(back.uploads == tree.uploads) << "uploads under way read back";
  std::vector<FolderInfo> folders;
  std::vector<FileNameInfo> files;
  // The same text goes through the plain parser, which must stop taking lines as files where the
  // marks begin.
  ASSERT_TRUE(FolderTable::ParseText(text, folders, files));
  EXPECT_EQ(folders.size(), 2u);
  ASSERT_EQ(files.size(), 1u) << "no mark or upload line reads as a file";
  EXPECT_EQ(files[0].file_name, "a.txt");

  // The "F" line shows the layout of a deleted file: id 9, its stamp 4 and 2, the stamp it was
  // deleted from, 2 and 1, then the date, parent 5, name and path, with the content last.
  const char* const bad[] = {
      "f|7|3|1",                                      // a file mark without its bytes
      "d|5|3|1|extra",                                // one field too many
      "x|5|3|1",                                      // no such kind
      "f|7|-1|1|ab:1",                                // a counter below zero
      "f|7|9999999999999999999|1|ab:1",               // a counter no installation reaches
      "F|9|4|2|2|1|99999999999999999|5|n|\\|0|ab:3",  // a time far past any real one
      "u|5|0|ab:3|7",                                 // an upload of no file
      "u|5|7|ab:3",                                   // an upload without its date
      "w|5|99999999999999999|0",                      // a version no installation reaches
  };
  for (const char* line : bad) {
    TreeSnapshot one;
    // The parse as a whole must succeed: one bad mark costs only itself, not the folders and files
    // around it.
    ASSERT_TRUE(FolderTable::ParseSnapshot(
        "[folder]\r\n1|0|\\|\\|0\r\n\r\n[ftable]\r\n[mark]\r\n" + std::string(line) + "\r\n", one));
    EXPECT_TRUE(one.file_marks.empty() && one.folder_marks.empty() && one.uploads.empty()) << line;
  }
}

TEST(FolderTableTest, TreeToMessageAndBack) {
  TempHome home;
  CreateDataFolders();
  const FolderInfo root{"\\", kRootFolderId, 0, "\\", 0};
  const FolderInfo docs{"docs", 10, kRootFolderId, "\\docs\\", 1369749785};
  const FolderInfo sub{"照片 2013", 11, docs.id, "\\docs\\照片 2013\\", 1369749786};
  // The map is keyed by full path, and a parent's path is a prefix of its children's paths, so a
  // parent sorts first. This is why the nested folder is expected at index 2.
  const std::map<std::string, FolderInfo> tree = {
      {root.full_name, root}, {docs.full_name, docs}, {sub.full_name, sub}};
  const std::map<int, FileNameInfo> names = {{20, FileNameInfo{"it's.txt", 20, sub.id}}};
  const std::string text = FolderTable::BuildText(tree, names);

  std::string message_path;
  FileInfo record;
  ASSERT_TRUE(
      FolderTable::WriteMessage(text, 2, "alice@example.com", TempDir(), message_path, record));
  EXPECT_EQ(record.kind, 2);
  EXPECT_EQ(record.file_id, 2) << "the tree's version";
  // Whatever WriteMessage needs on the way must be gone when it returns, so the folder is listed
  // in full instead of checking for one name.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(TempDir()))
    left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{message_path}) << "only the message stays";

  std::vector<FolderInfo> folders;
  std::vector<FileNameInfo> files;
  FileInfo meta;
  ASSERT_TRUE(FolderTable::ParseFolderTable(ReadWholeFile(message_path), folders, files, meta));
  EXPECT_EQ(meta.kind, 2);
  EXPECT_EQ(meta.file_id, 2);
  // The digest read from the message must equal the one in the record handed back to the writer's
  // caller.
  EXPECT_EQ(meta.md5, record.md5);
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[2].full_name, "\\docs\\照片 2013\\");
  EXPECT_EQ(folders[2].time, 1369749786);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].file_name, "it's.txt");
  EXPECT_EQ(files[0].folder_id, sub.id);
  unlink(message_path.c_str());

  // Two tables written at once by two transfers never share a file.
  std::string first, second;
  FileInfo r1, r2;
  // Text, version and folder are the same in both calls, so the file name cannot be derived from
  // these alone.
  ASSERT_TRUE(FolderTable::WriteMessage(text, 3, "alice@example.com", TempDir(), first, r1));
  ASSERT_TRUE(FolderTable::WriteMessage(text, 3, "alice@example.com", TempDir(), second, r2));
  EXPECT_NE(first, second);
}

// A table over the message limit is cut into pieces below it, which join back into exactly
// that table, and only all of them in their order: none reads as a table alone.
TEST(FolderTableTest, TableCutIntoPiecesJoinsOnlyWhole) {
  TempHome home;
  CreateDataFolders();
  std::map<int, FileNameInfo> names;
  // 400 files in the root make the table long enough to need cutting at the small limit below.
  for (int id = 20; id < 420; ++id)
    names[id] = FileNameInfo{"照片 " + std::to_string(id) + ".jpg", id, kRootFolderId};
  const std::string text = FolderTable::BuildText({{"\\", kRoot}}, names);
  constexpr long long kLimit = 24576;
  // More than one piece is needed for the rest of the test too: the swap and the altered byte
  // further down use index 1.
  ASSERT_GT(FolderTable::PiecesFor(text.size(), kLimit), 1u);
  EXPECT_EQ(FolderTable::PiecesFor(text.size(), 1LL << 30), 1u);
  std::vector<std::string> paths;
  FileInfo whole;
  ASSERT_TRUE(
      FolderTable::WriteTable(text, 9, "alice@example.com", TempDir(), kLimit, paths, whole));
  ASSERT_EQ(paths.size(), FolderTable::PiecesFor(text.size(), kLimit));
  std::vector<std::string> pieces;
  for (const std::string& path : paths) {
    const std::string message = ReadWholeFile(path);
    // The limit holds for the finished message with its headers and base64, not just for the table
    // text inside it.
    EXPECT_LE(static_cast<long long>(message.size()), kLimit);
    std::string wire;
    FileInfo meta;
    ASSERT_TRUE(FolderTable::ReadPiece(message, wire, meta));
    EXPECT_EQ(meta.md5, whole.md5) << "every piece names the whole table";
    // Piece numbers start at 1, and the paths come back in that order.
    EXPECT_EQ(meta.part, static_cast<int>(pieces.size()) + 1);
    TreeSnapshot alone;
    // Refused by both routes: the message parser must not accept a piece, and the bare text of a
    // piece, even the first, must not parse as a table.
    EXPECT_FALSE(FolderTable::ParseFolderTable(message, alone, meta));
    std::vector<FolderInfo> folders;
    std::vector<FileNameInfo> files;
    EXPECT_FALSE(FolderTable::ParseText(TextCodec::FromWire(wire), folders, files))
        << "a reader that ignores the piece's numbers takes it for a table";
    pieces.push_back(wire);
  }
  std::string joined;
  // JoinPieces takes wire bytes and returns converted text, hence the comparison with FromWire.
  // The digest of the whole table decides whether the pieces fit together.
  ASSERT_TRUE(FolderTable::JoinPieces(pieces, whole.md5, joined));
  EXPECT_EQ(joined, TextCodec::FromWire(text));

  std::vector<std::string> swapped = pieces, short_one = pieces, altered = pieces;
  std::swap(swapped[0], swapped[1]);
  short_one.pop_back();
  // One flipped bit inside a piece must be enough to fail the join, just like a wrong order or a
  // missing last piece.
  altered[1][10] ^= 1;
  for (const auto* bad : {&swapped, &short_one, &altered})
    EXPECT_FALSE(FolderTable::JoinPieces(*bad, whole.md5, joined));
}

TEST(FolderTableTest, MessageWithoutAttachmentIsRefused) {
  std::vector<FolderInfo> folders;
  std::vector<FileNameInfo> files;
  FileInfo meta;
  // The message has a header and an empty body, so there is no table to read and the call must
  // fail.
  EXPECT_FALSE(FolderTable::ParseFolderTable("Subject: x\r\n\r\n", folders, files, meta));
}

// A table from the mailbox is refused whole past its bounds, before anything is built from it.
TEST(FolderTableTest, TablesPastTheBoundsAreRefusedWhole) {
  std::string many = "[folder]\r\n1|0|\\|\\|0\r\n\r\n[ftable]\r\n";
  // The root counts as an entry, so kMaxEntries file lines bring the total to one above the bound.
  for (size_t i = 0; i < FolderTable::kMaxEntries; ++i) many += "7|1|a\r\n";
  std::vector<FolderInfo> folders;
  std::vector<FileNameInfo> files;
  EXPECT_FALSE(FolderTable::ParseText(many, folders, files)) << "one entry too many";
  // The filler alone reaches kMaxText, and the lines before it push the text over.
  std::string large = "[folder]\r\n1|0|\\|\\|0\r\n" + std::string(FolderTable::kMaxText, 'x');
  EXPECT_FALSE(FolderTable::ParseText(large, folders, files)) << "more than 64 MiB";
  std::string fits = "[folder]\r\n1|0|\\|\\|0\r\n\r\n[ftable]\r\n";
  // This loop adds kMaxEntries - 2 files, which with the root makes kMaxEntries - 1. The repeated
  // id 7 is no obstacle: each line counts and is kept as a separate entry.
  for (size_t i = 0; i + 2 < FolderTable::kMaxEntries; ++i) fits += "7|1|a\r\n";
  // Emptied so that the sum below counts this parse alone.
  folders.clear();
  files.clear();
  EXPECT_TRUE(FolderTable::ParseText(fits, folders, files));
  EXPECT_EQ(folders.size() + files.size(), FolderTable::kMaxEntries - 1);
}

}  // namespace
