#include <gtest/gtest.h>

#include "service/TransferProgress.h"

namespace {

struct FakeClock {
  uint32_t now = 1000;
};

TEST(TransferProgressTest, RunningSlotsAndPercentages) {
  FakeClock clock;
  TransferProgress progress([&] { return clock.now; });
  EXPECT_TRUE(progress.Running(true).empty());
  progress.BeginUpload("a.txt", 60 * 1048576u, 0, "/a.txt", 1, 3);
  clock.now += 1000;
  progress.AddUploaded(50 * 1048576u);
  progress.BeginDownload("b.bin", 0);
  const std::vector<TransferInfo> down = progress.Running(false);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].percent, 0u) << "total 0 counts as 1";
  EXPECT_EQ(down[0].parts, 0);
  TransferInfo info;
  ASSERT_TRUE(progress.GetUploadInfo(info));
  EXPECT_EQ(info.name, "a.txt");
  EXPECT_EQ(info.part, 1);
  EXPECT_EQ(info.parts, 3);
  EXPECT_EQ(info.percent, 83u);
  EXPECT_EQ(info.total, 60 * 1048576u);
  EXPECT_EQ(info.reserved, 0u);
  progress.EndUpload();
  EXPECT_FALSE(progress.GetUploadInfo(info));
}

TEST(TransferProgressTest, PercentDoesNotOverflow) {
  FakeClock clock;
  TransferProgress progress([&] { return clock.now; });
  progress.BeginUpload("x", 4000000000u);
  progress.AddUploaded(3999999999u);
  TransferInfo info;
  ASSERT_TRUE(progress.GetUploadInfo(info));
  EXPECT_EQ(info.percent, 99u);
}

TEST(TransferProgressTest, SlotTurnsIdleWhenTheTotalIsReached) {
  FakeClock clock;
  TransferProgress progress([&] { return clock.now; });
  const uint32_t part = 10 * 1048576u;
  progress.BeginDownload("big", part, 0, "", 2, 3);
  // A fetch counts received bytes / 1.33: the slot drops out before the fetch ends.
  uint32_t received = 0;
  while (!progress.Running(false).empty()) {
    progress.AddDownloaded(static_cast<uint32_t>(66 * 0.7518796992481203));
    received += 66;
  }
  EXPECT_LT(received, static_cast<uint32_t>(part * 1.35));  // truncation per line
  EXPECT_GT(received, part);
}

// Bytes handed to the socket make no speed: only parts the server acknowledged do, per file
// and per direction, and across a wrap of the tick count.
TEST(TransferProgressTest, SpeedIsThatOfAcknowledgedParts) {
  FakeClock clock;
  clock.now = 0xFFFFF000u;  // the tick count wraps during the run
  TransferProgress progress([&] { return clock.now; });
  const uint32_t part = 1000000;
  progress.BeginUpload("x", part, part, "/x");
  progress.SetFile(true, "ann@example.com", 7, 4 * part, 0);
  progress.AddUploaded(part);  // all of it into the socket at once
  TransferInfo info;
  clock.now += 1000;
  ASSERT_TRUE(progress.GetUploadInfo(info) || progress.Running(true).empty());
  EXPECT_EQ(progress.Rate(true), 0);
  for (int n = 1; n <= 3; ++n) {
    clock.now += 1000;  // a part stored each second
    progress.RecordPart(FinishedTransfer{"x", part, 0, true, true, "", "/x", 7});
    progress.BeginUpload("x", part, part, "/x");
    progress.SetFile(true, "ann@example.com", 7, 4 * part, n * int64_t{part});
  }
  // 3 parts in 4 s: the first second went into the socket buffers.
  EXPECT_NEAR(progress.Rate(true), 750000, 1);
  EXPECT_TRUE(progress.Steady(true));
  EXPECT_EQ(progress.Rate(false), 0);
  ASSERT_TRUE(progress.GetUploadInfo(info));
  EXPECT_EQ(info.speed, 750u);

  // The file's end lets its rate go; the direction's stays.
  progress.RecordFinished(FinishedTransfer{"x", 4 * part, 0, true, true, "", "/x", 7});
  ASSERT_TRUE(progress.GetUploadInfo(info));
  EXPECT_EQ(info.speed, 0u);
  EXPECT_NEAR(progress.Rate(true), 750000, 1);
}

}  // namespace
