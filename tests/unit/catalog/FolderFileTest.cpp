/*
 * Tests how the catalog store keeps files and folders: cutting into parts, drawing ids, moving,
 * deleting, refusing bad input and undoing failures. A test usually makes its change through a
 * fresh store and then checks it twice, by reading back through another store and by counting rows
 * over the raw connection, so that stray rows show up too. The raw SQL names account 1 and the
 * tests add to folder 1, the root, so both ids must stay what a fresh home gives. Folder paths are
 * stored with a closing backslash, file paths have none.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "catalog/DbError.h"
#include "support/CatalogProbe.h"
#include "unit/catalog/CatalogFixture.h"

namespace {

constexpr int kMb = kBytesPerMb;

using FolderFileTest = CatalogFixture;

// The part count is the total divided by the part size, rounded up, but at least 1. With 1 MB
// parts, 2 MB + 1 byte gives 3 parts, the last of 1 byte, while exactly 2 MB gives 2 and no empty
// tail.
TEST_F(FolderFileTest, PartCutting) {
  struct Case {
    int total_size;
    std::vector<int> parts;
  };
  const Case cases[] = {
      {0, {0}},  // an empty file keeps one empty part, so that it stays on the disk
      {1, {1}},
      {kMb - 1, {kMb - 1}},
      {kMb, {kMb}},
      {2 * kMb, {kMb, kMb}},
      {2 * kMb + 1, {kMb, kMb, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(n++);
    FileInfo file = AddNewFile(1, name, c.total_size);
    EXPECT_EQ(file.total_part, static_cast<int>(c.parts.size())) << name;
    for (size_t k = 0; k < c.parts.size(); ++k) {
      // Parts are numbered from 1, hence k + 1. The same condition serves both tables, as
      // file_part and upload_queue each carry file_id and part.
      std::string where = SqlFormat(" and file_id=%d and part=%d", file.file_id, int(k + 1));
      EXPECT_EQ(Count("select size from file_part where account_id=1" + where), c.parts[k])
          << name << " part " << k + 1;
      EXPECT_EQ(Count("select state from file_part where account_id=1" + where), kPartQueued);
      EXPECT_EQ(Count("select count(*) from upload_queue where account_id=1" + where), 1);
    }
    // The loop above looks only at expected parts; this total catches a surplus one.
    EXPECT_EQ(Count(SqlFormat("select count(*) from file_part where account_id=1 and file_id=%d",
                              file.file_id)),
              static_cast<int>(c.parts.size()));
    EXPECT_EQ(Count(SqlFormat("select count(*) from file where account_id=1 and file_id=%d",
                              file.file_id)),
              1);
  }
  // The listing has one entry per file, not per part: the six cases make 9 part rows but 6
  // entries.
  std::vector<FileInfo> files;
  EXPECT_TRUE(Store()->GetFiles("\\", files));
  EXPECT_EQ(files.size(), 6u);
  FileInfo empty;
  ASSERT_TRUE(Store()->GetFileInfo("\\f0", empty));
  EXPECT_EQ(empty.total_size, 0);
  EXPECT_EQ(empty.total_part, 1);
}

// Parts as small as 64 KiB (for servers that take only small messages), none below.
TEST_F(FolderFileTest, NewFileRefusesPartSizesOutside64KibTo2047Mb) {
  // kMinPartBytes - 1 is the nearest size below the limit; zero and the negative sizes must be
  // refused before they reach the division into parts.
  const long long cases[] = {0, -1, kMinPartBytes - 1, static_cast<long long>(INT32_MIN)};
  for (long long part_size : cases) {
    FileInfo file;
    file.name = "x";
    file.folder_id = 1;
    file.total_size = 5;
    file.size = static_cast<int>(part_size);
    EXPECT_FALSE(Store()->AddFile(file, true)) << part_size;
  }
  // A refusal has to come before anything is written, or leave no trace: neither a name row nor a
  // part row remains.
  EXPECT_EQ(Count("select count(*) from file where account_id=1"), 0);
  EXPECT_EQ(Count("select count(*) from file_part where account_id=1"), 0);
  // The upper end is accepted, and a part size far above the file's 3 bytes still gives one part.
  FileInfo largest = AddNewFile(1, "largest", 3, 2047);
  EXPECT_EQ(largest.total_part, 1);
}

// Installations add files at the same time without talking to each other: ids are drawn at
// random from a range that old installations counting up from their highest id cannot overflow,
// and never repeat an id a part row or a name row still holds.
TEST_F(FolderFileTest, NewIdsAreRandomUnusedAndInRange) {
  // The set drops repeats, so 40 entries after 40 files means that no id was drawn twice.
  std::set<int> ids;
  for (int i = 0; i < 40; ++i) {
    int id = AddNewFile(1, "f" + std::to_string(i), 10).file_id;
    EXPECT_GE(id, CatalogStore::kFirstRandomId);
    EXPECT_LE(id, CatalogStore::kLastRandomId);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 40u);
  FolderInfo folder;
  folder.name = "docs";
  folder.parent_id = 1;
  ASSERT_TRUE(Store()->AddFolder(folder));
  EXPECT_GE(folder.id, CatalogStore::kFirstRandomId);
  EXPECT_EQ(
      Count("select count(*) from folder where account_id=1 and id=" + std::to_string(folder.id)),
      1);
}

// A file's name lives in two places. GetFiles shows the one in the name row, which MoveFile
// changes; GetFileInfo finds the file by that name but returns the one in its part rows. After a
// rename the two therefore differ, and code that shows a name to the user must pick the right
// source.
TEST_F(FolderFileTest, RenameFileChangesOnlyTheNameRow) {
  AddNewFile(1, "old.txt", 2 * kMb);
  EXPECT_TRUE(Store()->MoveFile("\\old.txt", "\\new.txt"));
  std::vector<FileInfo> files;
  EXPECT_TRUE(Store()->GetFiles("\\", files));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "new.txt");
  FileInfo found;
  ASSERT_TRUE(Store()->GetFileInfo("\\new.txt", found));
  EXPECT_EQ(found.name, "old.txt") << "part rows keep the name they were written with";
  EXPECT_EQ(found.kind, 1);
  EXPECT_FALSE(Store()->GetFileInfo("\\old.txt", found));
  // Neither a target in a folder that does not exist nor a missing source counts as a move.
  EXPECT_FALSE(Store()->MoveFile("\\new.txt", "\\nowhere\\x.txt"));
  EXPECT_FALSE(Store()->MoveFile("\\missing.txt", "\\x.txt"));
}

// Each folder row stores its full path, so moving the top of a chain has to rewrite the rows below
// it at every depth: x is one level down, y two. Files refer to their folder by id, which the move
// keeps, so in-x.txt is found under the new path.
TEST_F(FolderFileTest, MoveFolderRebuildsDescendantsAndKeepsFiles) {
  int a = AddFolderAt(1, "a");
  int x = AddFolderAt(a, "x");
  int y = AddFolderAt(x, "y");
  AddNewFile(x, "in-x.txt", 3);
  EXPECT_TRUE(Store()->MoveFolder("\\a", "\\c"));
  FolderInfo folder;
  ASSERT_TRUE(Store()->GetFolderById(x, folder));
  EXPECT_EQ(folder.full_name, "\\c\\x\\");
  ASSERT_TRUE(Store()->GetFolderById(y, folder));
  EXPECT_EQ(folder.full_name, "\\c\\x\\y\\");
  std::vector<FileInfo> files;
  EXPECT_TRUE(Store()->GetFiles("\\c\\x\\", files));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "in-x.txt");
  // BuildFullName works the path out from the parent links; it must agree with the stored
  // full_name checked above.
  std::string built;
  EXPECT_TRUE(Store()->BuildFullName(y, built));
  EXPECT_EQ(built, "\\c\\x\\y\\");
}

TEST_F(FolderFileTest, MoveFolderRefusals) {
  int a = AddFolderAt(1, "a");
  int x = AddFolderAt(a, "x");
  AddFolderAt(1, "b");
  // One string of each folder's id, path and parent, taken again after the refused moves: equal
  // strings mean that none of them changed a row halfway.
  const std::string before =
      Scalar("select group_concat(id || full_name || parent_id) from folder where account_id=1");

  EXPECT_FALSE(Store()->MoveFolder("\\a", "\\b"));
  // Allowing this would make the folder its own ancestor and cut the branch off from the root.
  EXPECT_FALSE(Store()->MoveFolder("\\a", "\\a\\x\\moved")) << "into its own subfolder";
  EXPECT_FALSE(Store()->MoveFolder("\\a", "\\a\\moved")) << "into itself";
  // Unlike MoveFile, which returns false for a missing source, MoveFolder reports success here.
  EXPECT_TRUE(Store()->MoveFolder("\\ghost", "\\ghost2")) << "a missing source changes nothing";
  EXPECT_FALSE(Store()->MoveFolder("\\a", "\\nowhere\\a"));
  EXPECT_EQ(
      Scalar("select group_concat(id || full_name || parent_id) from folder where account_id=1"),
      before);

  // A cycle made behind the catalog's back ends the walk instead of looping forever.
  raw_.Execute(SqlFormat("update folder set parent_id=%d where account_id=1 and id=%d", x, a));
  // The preset text shows that a failed call leaves the output argument alone. By now a's parent
  // is x and x's parent is a, so the walk from x never reaches the root.
  std::string full_name = "untouched";
  EXPECT_FALSE(Store()->BuildFullName(x, full_name));
  EXPECT_EQ(full_name, "untouched");
  EXPECT_FALSE(Store()->RebuildFullNames());
}

// The file a.txt does exist in the root, so the calls that name it fail for the missing backslash
// and not for a missing file.
TEST_F(FolderFileTest, PathsWithoutBackslashAreRefused) {
  AddNewFile(1, "a.txt", 3);
  FileInfo file;
  EXPECT_FALSE(Store()->GetFileInfo("a.txt", file));
  EXPECT_FALSE(Store()->SetFileState("a.txt", kPartDeleted));
  EXPECT_FALSE(Store()->MoveFile("a.txt", "\\b.txt"));
  EXPECT_FALSE(Store()->MoveFile("\\a.txt", "b.txt"));
  EXPECT_FALSE(Store()->MoveFolder("a", "\\b"));
  // No folder a exists here, and a missing source alone would return true, as MoveFolderRefusals
  // shows; false therefore comes from the check of the target path.
  EXPECT_FALSE(Store()->MoveFolder("\\a", "b"));
  EXPECT_FALSE(Store()->AddDownTask("a.txt", "/tmp/a.txt", kDownloadSelector, false));
}

// A single quote ends a string literal in SQL, so names pasted unescaped into a statement would
// break it. The test takes quotes through insert, lookup and folder move, since each builds its
// own statements.
TEST_F(FolderFileTest, QuotesInNamesAndPathsAreStoredIntact) {
  int folder = AddFolderAt(1, "it's");
  AddNewFile(folder, "o'clock 'x'.txt", 5);
  FileInfo file;
  ASSERT_TRUE(Store()->GetFileInfo("\\it's\\o'clock 'x'.txt", file));
  EXPECT_EQ(file.name, "o'clock 'x'.txt");
  EXPECT_EQ(file.local_path, "/staging/o'clock 'x'.txt");
  EXPECT_TRUE(Store()->MoveFolder("\\it's", "\\'quoted'"));
  EXPECT_TRUE(Store()->GetFileInfo("\\'quoted'\\o'clock 'x'.txt", file));
}

TEST_F(FolderFileTest, MailIdsAndStoredParts) {
  FileInfo file = AddNewFile(1, "a", 2 * kMb);
  std::map<std::string, int> states = CatalogProbe::PartStates(1);
  ASSERT_EQ(states.size(), 1u) << "parts without a UID meet under the empty key";
  EXPECT_EQ(states.begin()->first, "");

  // The scan records part 1 under its UID; a part with no row gets one in state 0.
  FileInfo seen = file;
  // With false as second argument AddFile records the single part named by part and uid, instead
  // of cutting a new file into queued parts.
  seen.part = 1;
  seen.uid = "101";
  EXPECT_TRUE(Store()->AddFile(seen, false));
  FileInfo foreign = file;
  // Id 77 belongs to no file added here, so this is the case of a part without a row.
  foreign.file_id = 77;
  foreign.part = 3;
  foreign.uid = "102";
  EXPECT_TRUE(Store()->AddFile(foreign, false));
  // Part 2 of the first file was not scanned and stays in state 1 without a UID, next to the two
  // recorded parts in state 0.
  EXPECT_EQ(CatalogProbe::PartStates(1),
            (std::map<std::string, int>{{"", 1}, {"101", 0}, {"102", 0}}));
}

TEST_F(FolderFileTest, DeletedFilesAreHiddenAndPurged) {
  FileInfo both = AddNewFile(1, "both", 2 * kMb);
  FileInfo kept = AddNewFile(1, "kept", 10);
  // Part 2 is made to look stored while part 1 still waits for upload. Deleting must mark both,
  // and the purge must take such a half-uploaded file whole, together with its name row.
  raw_.Execute(SqlFormat(
      "update file_part set uid='55', state=0 where account_id=1 and file_id=%d and part=2",
      both.file_id));
  EXPECT_TRUE(Store()->SetFileState("\\both", kPartDeleted));
  EXPECT_EQ(Count(SqlFormat(
                "select count(*) from file_part where account_id=1 and file_id=%d and state=3",
                both.file_id)),
            2);
  // The deleted file disappears from the listing at once, before the purge removes its rows.
  std::vector<FileInfo> listed;
  EXPECT_TRUE(Store()->GetFiles("\\", listed));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "kept");
  EXPECT_EQ(listed[0].total_size, 10);

  EXPECT_TRUE(Store()->DelPendingFiles());
  EXPECT_EQ(Count(SqlFormat("select count(*) from file_part where account_id=1 and file_id=%d",
                            both.file_id)),
            0);
  EXPECT_EQ(
      Count(SqlFormat("select count(*) from file where account_id=1 and file_id=%d", both.file_id)),
      0);
  // The purge is limited to deleted files: the queued part of the other one stays.
  EXPECT_EQ(Count(SqlFormat("select count(*) from file_part where account_id=1 and file_id=%d",
                            kept.file_id)),
            1);
  EXPECT_TRUE(Store()->DelPendingFiles()) << "nothing left to purge";
}

// Deleted, a stored file keeps its name row until the next folder table: a file added under the
// same name meanwhile is the one its path names, to read, delete or fetch.
TEST_F(FolderFileTest, NameOfADeletedFileMeansTheFileAddedAfter) {
  FileInfo old = AddNewFile(1, "a.txt", 10);
  // The deleted file's row comes first in the table: the lowest id there is.
  for (const char* table : {"file_part", "upload_queue", "file"})
    raw_.Execute(
        SqlFormat("update %s set file_id=1 where account_id=1 and file_id=%d", table, old.file_id));
  // Keeps the local record in step with the rows just renumbered, as the comparison below relies
  // on it.
  old.file_id = 1;
  // A UID and state 0 make the file a stored one, so that it is not purged like a file that was
  // never uploaded.
  raw_.Execute("update file_part set uid='70', state=0 where account_id=1 and file_id=1");
  ASSERT_TRUE(Store()->SetFileState("\\a.txt", kPartDeleted));
  ASSERT_TRUE(Store()->DelPendingFiles());
  // A deleted file does not block its name, whereas a live item would have the new file refused.
  FileInfo added = AddNewFile(1, "a.txt", 20);
  ASSERT_NE(added.file_id, old.file_id);
  FileInfo read;
  // A lookup that took the first row of that name would return id 1 with 10 bytes; the new file
  // has 20.
  ASSERT_TRUE(Store()->GetFileInfo("\\a.txt", read));
  EXPECT_EQ(read.file_id, added.file_id);
  EXPECT_EQ(read.total_size, 20);
  ASSERT_TRUE(Store()->SetFileState("\\a.txt", kPartDeleted));
  EXPECT_EQ(Count(SqlFormat(
                "select count(*) from file_part where account_id=1 and file_id=%d and state=3",
                added.file_id)),
            1)
      << "the new file is the one deleted";
}

// One name once in a folder, whatever the kind of either item: the change is refused with a
// reason, and nothing of it is written.
TEST_F(FolderFileTest, SecondItemOfOneNameInAFolderIsRefusedWhole) {
  const int docs = AddFolderAt(1, "docs");
  AddFolderAt(1, "other");
  AddNewFile(1, "a.txt", 10);
  AddNewFile(1, "b.txt", 10);
  // Counted before the refusals and compared after them, so the test does not depend on how many
  // parts the set-up files have.
  const int mail_rows = Count("select count(*) from file_part where account_id=1");
  const int queued = Count("select count(*) from upload_queue where account_id=1");
  struct Case {
    const char* what;
    std::function<bool(CatalogStore&)> change;
    const char* reason;
  };
  // Returns a change to run later, on the store the loop passes in. The name is captured as a
  // pointer, which is sound because the callers pass string literals.
  auto add_file = [](const char* name) {
    return [name](CatalogStore& store) {
      FileInfo file;
      file.name = name;
      file.folder_id = 1;
      // Three parts, so that a refusal coming too late would leave several part and queue rows to
      // be counted.
      file.total_size = 3 * kMb;
      file.size = kMb;
      return store.AddFile(file, true);
    };
  };
  auto add_folder = [](const char* name) {
    return [name](CatalogStore& store) {
      FolderInfo folder;
      folder.name = name;
      folder.parent_id = kRootFolderId;
      return store.AddFolder(folder);
    };
  };
  // A folder moved onto a folder is missing here because MoveFolderRefusals covers it.
  const Case cases[] = {
      {"file over a file", add_file("a.txt"), "already holds a file named a.txt"},
      {"file over a folder", add_file("docs"), "already holds a folder named docs"},
      {"folder over a file", add_folder("a.txt"), "already holds a file named a.txt"},
      {"folder over a folder", add_folder("docs"), "already holds a folder named docs"},
      {"file moved onto a file",
       [](CatalogStore& store) { return store.MoveFile("\\b.txt", "\\a.txt"); },
       "already holds a file named a.txt"},
      {"file moved onto a folder",
       [](CatalogStore& store) { return store.MoveFile("\\b.txt", "\\docs"); },
       "already holds a folder named docs"},
      {"folder moved onto a file",
       [](CatalogStore& store) { return store.MoveFolder("\\other", "\\a.txt"); },
       "already holds a file named a.txt"},
  };
  for (const Case& c : cases) {
    // The store is kept for the whole case, since last_error belongs to the object that refused
    // the change; a second Store() would not have it.
    auto store = Store();
    EXPECT_FALSE(c.change(*store)) << c.what;
    EXPECT_NE(store->last_error().find(c.reason), std::string::npos)
        << c.what << ": " << store->last_error();
  }
  EXPECT_EQ(Count("select count(*) from file_part where account_id=1"), mail_rows)
      << "no part row of a refused file";
  EXPECT_EQ(Count("select count(*) from upload_queue where account_id=1"), queued)
      << "nothing queued for it";
  EXPECT_EQ(Count("select count(*) from file where account_id=1"), 2);
  // The root has a row of its own: root, docs and other make 3.
  EXPECT_EQ(Count("select count(*) from folder where account_id=1"), 3);
  int id = 0;
  EXPECT_TRUE(Store()->GetFileIdByName(1, "b.txt", id)) << "the file refused a move keeps its name";
  EXPECT_TRUE(Store()->GetFolderId("\\other\\", id));
  EXPECT_NE(AddFolderAt(docs, "a.txt"), 0) << "another folder may hold the name";
  // This insert goes around the store's own check, so only a constraint in the schema can stop it.
  EXPECT_THROW(raw_.Execute(SqlFormat("insert into file(account_id, file_id, folder_id, "
                                      "file_name) values(1, 99, 1, 'a.txt')")),
               DbError)
      << "the catalog itself keeps a second row of one name out";
}

// DelFolder does not descend: the subfolder's row and the file's name row stay, and a caller that
// wants the whole branch gone must delete those itself.
TEST_F(FolderFileTest, DelFolderRemovesOnlyItsRow) {
  int a = AddFolderAt(1, "a");
  AddFolderAt(a, "sub");
  AddNewFile(a, "f", 4);
  EXPECT_TRUE(Store()->DelFolder("\\a"));
  int id = 0;
  EXPECT_FALSE(Store()->GetFolderId("\\a\\", id));
  // The subfolder is still found because its full path is stored in its own row, not worked out
  // through the parent.
  EXPECT_TRUE(Store()->GetFolderId("\\a\\sub\\", id));
  EXPECT_EQ(Count("select count(*) from file where account_id=1"), 1);
  std::vector<FileInfo> files;
  // A folder that does not exist is a failure, not an empty listing.
  EXPECT_FALSE(Store()->GetFiles("\\a\\", files));
  std::map<std::string, FolderInfo> folders;
  EXPECT_TRUE(Store()->GetAllFolders(folders));
  // a was the root's only child, so no folder may name the root as parent now; sub in particular
  // is not moved up into a's place.
  for (const auto& [name, folder] : folders) EXPECT_NE(folder.parent_id, kRootFolderId) << name;
}

TEST_F(FolderFileTest, AddFolderNeedsAParentAndListsChildren) {
  FolderInfo orphan;
  orphan.name = "x";
  orphan.parent_id = 99;
  EXPECT_FALSE(Store()->AddFolder(orphan));
  int a = AddFolderAt(1, "a");
  AddFolderAt(a, "b");
  std::map<std::string, FolderInfo> all;
  EXPECT_TRUE(Store()->GetAllFolders(all));
  // The root is listed too, with a and b. The size is checked before the lookups below, because
  // operator[] on a map adds an empty entry for a missing key.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all["\\a\\b\\"].name, "b");
  EXPECT_EQ(all["\\a\\b\\"].full_name, "\\a\\b\\");
  EXPECT_EQ(all["\\a\\b\\"].parent_id, a);
}

TEST_F(FolderFileTest, FailedAddFileLeavesNothingBehind) {
  raw_.Execute("drop table file");
  // The extra column is not null and has no default, so an insert that does not fill it fails.
  // That makes AddFile break off at the name row, and whatever it wrote for the three parts must
  // be undone with it.
  raw_.Execute(
      "create table file(account_id int, file_id INTEGER PRIMARY KEY, file_name TEXT, "
      "folder_id int, extra int not null)");
  auto store = Store();
  store->policy().delay_ms = 0;
  FileInfo file;
  file.name = "x";
  file.folder_id = 1;
  file.total_size = 3 * kMb;
  file.size = kMb;
  EXPECT_FALSE(store->AddFile(file, true));
  EXPECT_EQ(Count("select count(*) from file_part where account_id=1"), 0);
  EXPECT_EQ(Count("select count(*) from upload_queue where account_id=1"), 0);
  // 19 is SQLite's result code for a broken constraint, which shows that the add failed for the
  // intended reason.
  EXPECT_NE(TestLogText().find("AddFile error.msg=SQLITE_CONSTRAINT[19]"), std::string::npos);
}

// Two connections adding files at once never hand out the same id and never fail.
TEST_F(FolderFileTest, ConcurrentAddFileGivesDistinctIds) {
  constexpr int kPerThread = 40;
  std::vector<int> ids[2];
  // Each thread writes only to its own element of ids and ok, so no lock is needed; the main
  // thread reads them after both joins.
  bool ok[2] = {true, true};
  auto worker = [&](int t) {
    // Each thread has its own store, made without the fixture's notifier, which the two would
    // otherwise share.
    CatalogStore store(account_.id);
    for (int i = 0; i < kPerThread; ++i) {
      FileInfo file;
      // The thread number keeps the names apart, so the rule of one name per folder refuses none
      // of them.
      file.name = "t" + std::to_string(t) + "-" + std::to_string(i);
      file.folder_id = 1;
      file.total_size = 2 * kMb + 1;
      file.size = kMb;
      // AddFile stands first so that it still runs after an earlier failure; the other way round,
      // && would skip it.
      ok[t] = store.AddFile(file, true) && ok[t];
      ids[t].push_back(file.file_id);
    }
  };
  std::thread first(worker, 0), second(worker, 1);
  first.join();
  second.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  std::set<int> distinct(ids[0].begin(), ids[0].end());
  distinct.insert(ids[1].begin(), ids[1].end());
  EXPECT_EQ(distinct.size(), 2u * kPerThread);
  // Two threads add 40 files each, and 2 MB + 1 byte makes 3 parts per file: 240 part rows for 80
  // ids.
  EXPECT_EQ(Count("select count(*) from file_part where account_id=1"), 3 * 2 * kPerThread);
  EXPECT_EQ(Count("select count(distinct file_id) from file where account_id=1"), 2 * kPerThread);
}

}  // namespace
