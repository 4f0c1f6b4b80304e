/*
 * Follows upload and download tasks through the store's queues, and the counter of folder table
 * changes. A file is queued as one row per part; finishing a part removes its row, and the
 * transfer is done when none is left. Uploads are tracked by file, downloads by file and target
 * path together. The counter is read before an upload and reduced by that same amount afterwards.
 */
#include <gtest/gtest.h>

#include "support/CatalogProbe.h"
#include "unit/catalog/CatalogFixture.h"

namespace {

constexpr int kMb = kBytesPerMb;

using TaskTableTest = CatalogFixture;

TEST_F(TaskTableTest, UploadQueueFollowsAppendedParts) {
  int photos = AddFolderAt(1, "photos");
  // Two full parts and 5 bytes over make three parts, the last holding just those 5 bytes, while
  // total_size stays that of the whole file in each task checked.
  FileInfo file = AddNewFile(photos, "a.jpg", 2 * kMb + 5);
  std::vector<FileInfo> tasks;
  EXPECT_TRUE(Store()->GetUpTasks(tasks));
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].path, "\\photos\\a.jpg");
  EXPECT_EQ(tasks[0].local_path, "/staging/a.jpg") << "the copy is found by the file, not its path";
  EXPECT_EQ(tasks[2].size, 5);
  EXPECT_EQ(tasks[2].total_size, 2 * kMb + 5);

  FileInfo part2 = file;
  part2.part = 2;
  EXPECT_TRUE(Store()->FinishUpdateFile(part2));
  tasks.clear();
  EXPECT_TRUE(Store()->GetUpTasks(tasks));
  ASSERT_EQ(tasks.size(), 2u);
  // Of parts 1, 2 and 3, the only two that add up to 4 are 1 and 3, so this proves part 2 left the
  // queue without relying on the order of the tasks.
  EXPECT_EQ(tasks[0].part + tasks[1].part, 4);
  EXPECT_EQ(
      Count(SqlFormat("select state from file_part where account_id=1 and file_id=%d and part=2",
                      file.file_id)),
      kPartAppended);
  EXPECT_FALSE(Store()->IsUploadDone(file.file_id));
  for (int part : {1, 3}) {
    FileInfo done = file;
    done.part = part;
    EXPECT_TRUE(Store()->FinishUpdateFile(done));
  }
  EXPECT_TRUE(Store()->IsUploadDone(file.file_id));
}

TEST_F(TaskTableTest, QueuedPartOfDeletedFolderIsSkipped) {
  int gone = AddFolderAt(1, "gone");
  AddNewFile(gone, "lost.bin", 10);
  AddNewFile(1, "kept.bin", 10);
  EXPECT_TRUE(Store()->DelFolder("\\gone"));
  // The second call must give the same answer from the queue as the first one left it.
  for (int call = 0; call < 2; ++call) {
    std::vector<FileInfo> tasks;
    EXPECT_TRUE(Store()->GetUpTasks(tasks));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].name, "kept.bin");
  }
}

// A deletion can come while a part is still being sent; the late finish must not bring the part
// back to life.
TEST_F(TaskTableTest, FinishingADeletedPartKeepsItDeleted) {
  FileInfo file = AddNewFile(1, "a", 10);
  EXPECT_TRUE(Store()->SetFileState("\\a", kPartDeleted));
  FileInfo part = file;
  part.part = 1;
  EXPECT_TRUE(Store()->FinishUpdateFile(part));
  // A file of 10 bytes has a single part, so the queries need no file or part filter.
  EXPECT_EQ(Count("select state from file_part where account_id=1"), kPartDeleted);
  EXPECT_EQ(Count("select count(*) from upload_queue where account_id=1"), 0)
      << "the queue row goes in any case";
}

TEST_F(TaskTableTest, DownloadQueue) {
  FileInfo file = AddNewFile(1, "two.bin", 2 * kMb);
  // The apostrophe and the non-ASCII characters show that a target path survives being stored and
  // compared as it is.
  const std::string target = "/home/o'neil/下载/two.bin", other = "/tmp/two.bin";
  EXPECT_TRUE(Store()->AddDownTask("\\two.bin", target, kDownloadSelector, false));
  // Asking again for the same target adds no further rows: two targets of two parts each stay at
  // four tasks, however often they are requested.
  EXPECT_TRUE(Store()->AddDownTask("\\two.bin", target, kDownloadSelector, false)) << "starts over";
  EXPECT_TRUE(Store()->AddDownTask("\\two.bin", other, kDownloadSelector, true));
  // Only the download asked for with --force may replace a file at its target; asked again
  // without it, it no longer may.
  bool replace = true;
  // The return value tells whether the lookup worked and the answer arrives in replace. It starts
  // out true, so the false checked next must have been written by the call.
  EXPECT_TRUE(Store()->MayReplace(file.file_id, target, replace));
  EXPECT_FALSE(replace);
  EXPECT_TRUE(Store()->MayReplace(file.file_id, other, replace));
  EXPECT_TRUE(replace);
  EXPECT_TRUE(Store()->AddDownTask("\\two.bin", other, kDownloadSelector, false));
  EXPECT_TRUE(Store()->MayReplace(file.file_id, other, replace));
  EXPECT_FALSE(replace);
  EXPECT_FALSE(Store()->AddDownTask("\\missing.bin", target, kDownloadSelector, false));
  std::vector<FileInfo> tasks;
  EXPECT_TRUE(Store()->GetDownTasks(tasks));
  ASSERT_EQ(tasks.size(), 4u) << "two parts for each of two targets";
  EXPECT_EQ(tasks[0].part, 1);
  EXPECT_EQ(tasks[3].part, 2);
  EXPECT_EQ(tasks[0].name, "two.bin");

  // Each download is its target's own: finishing a part for one leaves the other's.
  FileInfo part1 = file;
  part1.part = 1;
  part1.local_path = target;
  EXPECT_TRUE(Store()->FinishDownloadPart(part1));
  EXPECT_EQ(Count("select count(*) from download_queue where account_id=1"), 3);
  // Part 2 of this target is still queued; the three rows left are that one and both parts for the
  // other target.
  EXPECT_FALSE(Store()->IsDownloadDone(part1));
  FileInfo part2 = part1;
  part2.part = 2;
  EXPECT_TRUE(Store()->FinishDownloadPart(part2));
  EXPECT_TRUE(Store()->IsDownloadDone(part2));
  // Changing the path alone changes the answer, since the same file id has a separate download for
  // each target.
  part2.local_path = other;
  EXPECT_FALSE(Store()->IsDownloadDone(part2)) << "the other target still waits";
  // Dropping removes both remaining parts of this target at once, without finishing them.
  EXPECT_TRUE(Store()->DropDownload(file.file_id, other));
  EXPECT_EQ(Count("select count(*) from download_queue where account_id=1"), 0);
}

TEST_F(TaskTableTest, FolderTableCounter) {
  const CatalogProbe::TableState before = CatalogProbe::Table(1);
  EXPECT_TRUE(Store()->AddUpFolderCount());
  EXPECT_TRUE(Store()->AddUpFolderCount());
  int count = -1;
  EXPECT_TRUE(Store()->GetUpFolderCount(count));
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(Store()->SubUpFolderCount(count));
  const CatalogProbe::TableState after = CatalogProbe::Table(1);
  EXPECT_EQ(after.changes, 0);
  // The two additions raise the version by one each; the subtraction leaves it alone.
  EXPECT_EQ(after.version, before.version + 2);

  // A change made while an upload ran stays counted.
  EXPECT_TRUE(Store()->AddUpFolderCount());
  EXPECT_TRUE(Store()->GetUpFolderCount(count));
  EXPECT_TRUE(Store()->AddUpFolderCount());
  // The count passed in is 1, read before the second addition. Subtracting it from 2 leaves 1,
  // where a reset to zero would lose the later change.
  EXPECT_TRUE(Store()->SubUpFolderCount(count));
  EXPECT_TRUE(Store()->GetUpFolderCount(count));
  EXPECT_EQ(count, 1);
}

}  // namespace
