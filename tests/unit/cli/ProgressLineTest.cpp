#include <gtest/gtest.h>

#include "cli/ProgressLine.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// The first readings of a run say nothing of the link yet: no rate until a second is in.
TEST(ProgressLineTest, NoRateBeforeASecondOfReadings) {
  ProgressLine line;
  line.SetTotals(10, 100 * kMiB);
  line.Sample(0, 0, 0);
  line.Sample(100, 0, 30 * kMiB);  // a burst into the socket buffers
  EXPECT_EQ(line.Rate(), 0);
  EXPECT_NE(line.Text("", 200).find("-- B/s"), std::string::npos) << line.Text("", 200);
  line.Sample(1100, 1, 33 * kMiB);
  EXPECT_NEAR(line.Rate(), 33.0 * kMiB / 1.1, 1);
}

// The rate is over the last ten seconds, so a link that slowed down shows its new speed.
TEST(ProgressLineTest, RateFollowsTheLastTenSeconds) {
  ProgressLine line;
  line.SetTotals(2, 200 * kMiB);
  uint64_t bytes = 0;
  for (int64_t ms = 0; ms <= 20000; ms += 100) {
    bytes += ms <= 10000 ? kMiB : kMiB / 10;  // 10 MiB/s, then 1 MiB/s
    line.Sample(ms, 0, bytes);
  }
  EXPECT_NEAR(line.Rate(), 1.0 * kMiB, 0.02 * kMiB);
  const std::string text = line.Text("/docs/big.bin", 200);
  EXPECT_NE(text.find("0/2 files"), std::string::npos) << text;
  EXPECT_NE(text.find("1.0 MiB/s"), std::string::npos) << text;
  // 200 MiB - 111 MiB left at 1 MiB/s.
  EXPECT_NE(text.find("ETA 1m29s"), std::string::npos) << text;
  EXPECT_NE(text.find("/docs/big.bin"), std::string::npos) << text;
  EXPECT_LE(line.Text("/docs/big.bin", 30).size(), 30u);
}

TEST(ProgressLineTest, Summary) {
  EXPECT_EQ(ProgressLine::Summary("uploaded", 323, 100040192, 7.6, 0),
            "uploaded 323 files, 95.4 MiB in 7.6 s (12.6 MiB/s); 0 failed");
  EXPECT_EQ(ProgressLine::Summary("downloaded", 1, 0, 0, 2),
            "downloaded 1 file, 0 B in 0.0 s (0 B/s); 2 failed");
}

}  // namespace
