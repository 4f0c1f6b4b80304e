/*
 * Runs a transfer progress tracker on a millisecond clock the tests set by hand, and checks the
 * status text, percentage and speed it gives for an upload slot and a download slot. Each test
 * begins a transfer, moves the clock, adds bytes and then reads the slot; a Get call returns false
 * once its slot has ended. The clock must move before the bytes are added, as the speed is worked
 * out from the time passed at that point.
 */
#include <gtest/gtest.h>

#include "engine/TransferProgress.h"

namespace {

struct FakeClock {
  uint32_t now = 1000;
};

TEST(TransferProgressTest, StatusTextAndPercentages) {
  FakeClock clock;
  TransferProgress progress([&] { return clock.now; });
  EXPECT_EQ(progress.StatusText(), "");
  progress.BeginUpload("a.txt(第1部分)", 60 * 1048576u);
  clock.now += 1000;
  progress.AddUploaded(50 * 1048576u);
  EXPECT_EQ(progress.StatusText(), "正在上传 a.txt(第1部分), 83% 52428k/s");
  progress.BeginDownload("b.bin", 0);
  EXPECT_EQ(progress.StatusText(),
            "正在下载 b.bin, 0% 0k/s\r\n正在上传 a.txt(第1部分), 83% 52428k/s")
      << "total 0 counts as 1";
  TransferInfo info;
  ASSERT_TRUE(progress.GetUploadInfo(info));
  EXPECT_EQ(info.percent, 83u);
  EXPECT_EQ(info.total, 60 * 1048576u);
  EXPECT_EQ(info.reserved, 0u);
  progress.EndUpload();
  EXPECT_FALSE(progress.GetUploadInfo(info));
}

// In 32 bits 3999999999 * 100 would wrap, so the product needs a wider type; the true 99.99 is cut
// to 99, not rounded to 100.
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
  progress.BeginDownload("big(第2部分)", part);
  // A fetch counts received bytes / 1.33: the slot drops out before the fetch ends.
  uint32_t received = 0;
  while (progress.StatusText() != "") {
    // Each 66 bytes count as 49 (49.6 cut down), so the slot empties after about 66 / 49 = 1.347
    // times the part size.
    progress.AddDownloaded(static_cast<uint32_t>(66 * 0.7518796992481203));
    received += 66;
  }
  EXPECT_LT(received, static_cast<uint32_t>(part * 1.35));  // truncation per line
  EXPECT_GT(received, part);
}

TEST(TransferProgressTest, SpeedWindow) {
  FakeClock clock;
  TransferProgress progress([&] { return clock.now; });
  progress.BeginUpload("x", 100000000u);
  clock.now += 500;
  progress.AddUploaded(1000000);
  TransferInfo info;
  progress.GetUploadInfo(info);
  EXPECT_EQ(info.speed, 2000u);
  EXPECT_EQ(progress.StatusText(), "正在上传 x, 1% 2000k/s");

  progress.AddUploaded(999);  // same tick as nothing passed: e > 0 still
  clock.now += 19500;         // 20 s after the window began
  progress.AddUploaded(1);
  progress.GetUploadInfo(info);
  EXPECT_EQ(info.speed, 1001000u / 20000u);
  clock.now += 10;
  progress.AddUploaded(100);  // a new window began at the last call
  progress.GetUploadInfo(info);
  EXPECT_EQ(info.speed, 10u);

  progress.BeginDownload("y", 1000000);
  progress.AddDownloaded(5000);  // no time has passed: bytes / 1000
  progress.GetDownloadInfo(info);
  EXPECT_EQ(info.speed, 5u);

  clock.now = 0xFFFFFF00u;  // the tick count wraps
  progress.BeginDownload("z", 100000);
  // The clock passes zero to 0x100; unsigned subtraction still gives 512 ms, and 5120 / 512 = 10.
  clock.now += 0x200u;
  progress.AddDownloaded(5120);
  progress.GetDownloadInfo(info);
  EXPECT_EQ(info.speed, 10u);
}

}  // namespace
