// The catalog's record of the mailbox: which part messages belong to which part rows.
#include <set>

#include "unit/catalog/CatalogFixture.h"

namespace {

class SyncStateTest : public CatalogFixture {
 protected:
  // The index entry and the part message of `file`'s part `part`, with another digest or size
  // when asked, as the scan records it.
  void Arrive(const std::string& uid, const FileInfo& file, int part, const std::string& md5 = "",
              int total_size = -1) {
    IndexedMessage message;
    message.uid = uid;
    message.kind = kMessagePart;
    message.meta = file;
    message.meta.part = part;
    message.meta.size =
        part < file.total_part ? kBytesPerMb : file.total_size - kBytesPerMb * (part - 1);
    message.meta.uid = uid;
    if (!md5.empty()) message.meta.md5 = md5;
    if (total_size >= 0) message.meta.total_size = total_size;
    ASSERT_TRUE(Store()->IndexMessage(message));
    ASSERT_TRUE(Store()->RecordRemotePart(message.meta));
  }

  // Only the index entry: what a run that ended before linking its part row left.
  void IndexOnly(const std::string& uid, const FileInfo& file, int part, const std::string& md5) {
    IndexedMessage message;
    message.uid = uid;
    message.kind = kMessagePart;
    message.meta = file;
    message.meta.part = part;
    message.meta.uid = uid;
    message.meta.md5 = md5;
    ASSERT_TRUE(Store()->IndexMessage(message));
  }

  std::string Row(int file_id, int part) {
    return Scalar("select uid || '/' || state from file_part where account_id=1 and file_id=" +
                  std::to_string(file_id) + " and part=" + std::to_string(part));
  }
};

TEST_F(SyncStateTest, PartsMatchTheirFileByIdDigestAndSize) {
  FileInfo file = AddNewFile(1, "a.bin", 2 * kBytesPerMb + 5);  // 3 parts, queued
  const std::string queue = "select count(*) from upload_queue where account_id=1 and part=";
  const struct {
    const char* what;
    const char* uid;
    int part;
    const char* md5;
    int total_size;
    const char* row_after;
    int queued_after;
  } rows[] = {
      {"another file's bytes under the same id", "7", 1, "ffffffffffffffffffffffffffffffff", -1,
       "/1", 1},
      {"the same digest with another size", "8", 1, "", 5, "/1", 1},
      {"our own part, appended before a crash", "9", 1, "", -1, "9/0", 0},
      {"a second copy of a stored part", "10", 1, "", -1, "9/0", 0},
      {"a part appended without the catalog hearing", "11", 2, "", -1, "11/0", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Arrive(row.uid, file, row.part, row.md5, row.total_size);
    EXPECT_EQ(Row(file.file_id, row.part), row.row_after);
    EXPECT_EQ(Count(queue + std::to_string(row.part)), row.queued_after);
  }
  // The id was drawn twice: part messages of another file (another digest) carry it too.
  EXPECT_EQ(Scalar("select group_concat(distinct g.file_id) from msg g, file_part m where "
                   "g.account_id=1 and m.account_id=1 and g.kind=1 and m.part=1 and "
                   "m.file_id=g.file_id and (g.md5!=m.md5 or g.total_size!=m.total_size)"),
            std::to_string(file.file_id));
}

// A part whose message left the mailbox relearns a live copy; without one it is sent again
// while the upload's source is at hand (no table named the file yet), and goes otherwise.
TEST_F(SyncStateTest, VanishedPartTakesALiveCopyIsSentAgainOrGoes) {
  const std::string queued = "select count(*) from upload_queue where account_id=1 and part=2";
  for (const bool source_at_hand : {true, false}) {
    SCOPED_TRACE(source_at_hand ? "upload's source at hand" : "published, no source");
    FileInfo file = AddNewFile(1, source_at_hand ? "b.bin" : "c.bin", kBytesPerMb + 1);
    const std::string id = std::to_string(file.file_id);
    const std::string uid = source_at_hand ? "2" : "3";
    Arrive(uid + "0", file, 1);
    Arrive(uid + "1", file, 1);  // a duplicate, left to the scrub
    Arrive(uid + "2", file, 2);
    raw_.Execute("delete from upload_queue where account_id=1 and file_id=" + id);
    if (!source_at_hand)
      raw_.Execute("update file_part set local_path='' where account_id=1 and file_id=" + id);
    // As the scan does: what left the mailbox leaves the index first.
    ASSERT_TRUE(Store()->UnindexMessages({uid + "0"}));
    ASSERT_TRUE(Store()->RelinkVanishedParts({uid + "1", uid + "2"}));
    EXPECT_EQ(Row(file.file_id, 1), uid + "1/0") << "relearned from the duplicate";
    ASSERT_TRUE(Store()->UnindexMessages({uid + "2"}));
    ASSERT_TRUE(Store()->RelinkVanishedParts({uid + "1"}));
    EXPECT_EQ(Row(file.file_id, 2), source_at_hand ? "/1" : "<no row>");
    EXPECT_EQ(Count(queued + " and file_id=" + id), source_at_hand ? 1 : 0);
  }
  EXPECT_EQ(Count("select count(*) from file where account_id=1"), 2)
      << "the names belong to the folder table";
}

// A merged tree is written whole and read back as it was, names with quotes and all, and the
// base written with it is the one the next merge starts from.
TEST_F(SyncStateTest, MergedTreeReadsBackAsWritten) {
  FileInfo kept = AddNewFile(1, "kept.bin", 10);
  MergedTree written;
  ASSERT_TRUE(Store()->MergeLocalTree(
      [&](const TreeSnapshot& local, const std::string& base, MergedTree& out) {
        EXPECT_EQ(local.files.count(kept.file_id), 1u);
        EXPECT_EQ(base, "");
        out.base = "[folder]\r\nit's the base";
        out.tree = local;
        out.tree.folders[77] = FolderInfo{"it's", 77, 1, "\\it's\\", 5};
        out.tree.files[kept.file_id].folder_id = 77;
        out.tree.files[kept.file_id].file_name = "a 'quoted' name";
        written = out;
        return true;
      }));
  TreeSnapshot read;
  ASSERT_TRUE(Store()->GetLocalTree(read));
  ASSERT_EQ(read.files.size(), 1u);
  EXPECT_EQ(read.files.at(kept.file_id).file_name, "a 'quoted' name");
  EXPECT_EQ(read.files.at(kept.file_id).folder_id, 77);
  EXPECT_EQ(read.folders.at(77).full_name, "\\it's\\");
  EXPECT_EQ(read.folders.size(), written.tree.folders.size());
  EXPECT_EQ(Row(kept.file_id, 1), "/1") << "the part rows stay as they were";
  std::string base;
  ASSERT_TRUE(Store()->GetBase(base));
  EXPECT_EQ(base, written.base);
  ASSERT_FALSE(Store()->MergeLocalTree([&](const TreeSnapshot&, const std::string& seen,
                                           MergedTree&) {
    EXPECT_EQ(seen, written.base);
    return false;
  })) << "a merge that gives up writes nothing";
  ASSERT_TRUE(Store()->GetLocalTree(read));
  EXPECT_EQ(read.files.at(kept.file_id).file_name, "a 'quoted' name");
}

// A merge writes back only the rows that changed, and names that two items trade take effect
// together (the catalog holds a name once in a folder at every step).
TEST_F(SyncStateTest, MergeWritesOnlyTheRowsThatChanged) {
  const int docs = AddFolderAt(1, "docs"), misc = AddFolderAt(1, "misc");
  std::vector<FileInfo> files;
  for (int i = 0; i < 50; ++i) files.push_back(AddNewFile(docs, "f" + std::to_string(i), 10));
  const FileInfo a = AddNewFile(1, "a.txt", 10), b = AddNewFile(1, "b.txt", 10);
  auto store = Store();
  SqlDatabase& db = store->catalog()->db;
  const long long before = db.Query("select total_changes()").Int64(0);
  ASSERT_TRUE(
      store->MergeLocalTree([&](const TreeSnapshot& local, const std::string&, MergedTree& out) {
        out.tree = local;
        out.tree.files[a.file_id].file_name = "b.txt";
        out.tree.files[b.file_id].file_name = "a.txt";
        out.tree.folders[docs].name = "misc";
        out.tree.folders[docs].full_name = "\\misc\\";
        out.tree.folders[misc].name = "docs";
        out.tree.folders[misc].full_name = "\\docs\\";
        out.base = "[folder]\r\n";
        return true;
      }));
  // Two files and two folders out and in again, and the base.
  EXPECT_LE(db.Query("select total_changes()").Int64(0) - before, 10);
  FileInfo read;
  ASSERT_TRUE(store->GetFileInfo("\\a.txt", read));
  EXPECT_EQ(read.file_id, b.file_id);
  ASSERT_TRUE(store->GetFileInfo("\\misc\\f7", read));
  EXPECT_EQ(read.file_id, files[7].file_id);
  int id = 0;
  ASSERT_TRUE(store->GetFolderId("\\docs\\", id));
  EXPECT_EQ(id, misc);
}

// A part appended without learning its UID waits for the scan to link it; a run that ended
// between indexing the message and linking the row left it waiting for good. The next start
// links it to the indexed message of the same file, part and bytes, and to nothing else.
TEST_F(SyncStateTest, AppendedPartLeftUnlinkedFindsItsIndexedMessage) {
  FileInfo a = AddNewFile(1, "a.bin", 10);
  FileInfo b = AddNewFile(1, "b.bin", 10);
  FileInfo c = AddNewFile(1, "c.bin", 10);
  for (const FileInfo& file : {a, b, c}) {
    FileInfo part = file;
    part.part = 1;
    ASSERT_TRUE(Store()->FinishUpdateFile(part, false));
  }
  Arrive("40", c, 1);                                         // c's row is linked the normal way
  IndexOnly("41", a, 1, a.md5);                               // a's message, never linked
  IndexOnly("42", b, 1, "0123456789abcdef0123456789abcdef");  // other bytes under b's id
  IndexOnly("43", c, 1, c.md5);  // a second copy of c: c already has its message
  ASSERT_EQ(Row(a.file_id, 1), "/4");
  ASSERT_TRUE(Store()->LinkAppendedParts());
  EXPECT_EQ(Row(a.file_id, 1), "41/0");
  EXPECT_EQ(Row(b.file_id, 1), "/4") << "a message of other bytes is not this part";
  EXPECT_EQ(Row(c.file_id, 1), "40/0");
}

// A file counts as stored when the mailbox holds a whole copy of its bytes: one message of a
// file in one part, or every part of one cut. Messages alone, no part rows (another
// installation's files).
TEST_F(SyncStateTest, AFileIsStoredWhenAWholeCopyIsInTheMailbox) {
  constexpr const char* kMd5 = "0123456789abcdef0123456789abcdef";
  auto file = [&](int id, int total_part) {
    FileInfo info;
    info.file_id = id;
    info.name = "f" + std::to_string(id);
    info.total_part = total_part;
    info.total_size = 3 * kBytesPerMb;
    info.md5 = kMd5;
    info.kind = 1;
    return info;
  };
  IndexOnly("50", file(10, 1), 1, kMd5);  // one part
  IndexOnly("51", file(11, 2), 1, kMd5);  // one of two
  IndexOnly("52", file(12, 2), 1, kMd5);  // both of two
  IndexOnly("53", file(12, 2), 2, kMd5);
  IndexOnly("54", file(13, 1), 1, kMd5);  // a whole copy beside a cut short
  IndexOnly("55", file(13, 3), 1, kMd5);
  std::set<std::pair<int, std::string>> stored;
  ASSERT_TRUE(Store()->GetStoredContents(stored));
  const std::string content = std::string(kMd5) + ":" + std::to_string(3 * kBytesPerMb);
  EXPECT_EQ(stored,
            (std::set<std::pair<int, std::string>>{{10, content}, {12, content}, {13, content}}));
}

}  // namespace
