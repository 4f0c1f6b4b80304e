#include <gtest/gtest.h>

#include "cli/ProgressLine.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// Bytes handed to the socket say nothing of the link: no rate until the server acknowledged
// parts, and then the rate of those.
TEST(ProgressLineTest, RateComesFromAcknowledgedBytesOnly) {
  ProgressLine line;
  line.SetTotals(10, 100 * kMiB);
  line.Sample(0, 0, 0, 0);
  line.Sample(100, 0, 30 * kMiB, 0);  // a burst into the socket buffers
  line.Sample(3000, 0, 30 * kMiB, 0);
  EXPECT_EQ(line.Rate(), 0);
  EXPECT_NE(line.Text("", 200).find("-- B/s"), std::string::npos) << line.Text("", 200);
  EXPECT_NE(line.Text("", 200).find("30.0 MiB / 100.0 MiB"), std::string::npos);
  line.Sample(4000, 1, 30 * kMiB, 4 * kMiB);  // the first part is stored after 4 s
  EXPECT_NEAR(line.Rate(), 1.0 * kMiB, 1);
  EXPECT_EQ(line.Text("", 200).find("ETA"), std::string::npos) << "one part is no steady rate";
  // What is shown never goes back, though the parts on their way were counted before.
  line.Sample(4100, 1, 10 * kMiB, 4 * kMiB);
  EXPECT_NE(line.Text("", 200).find("30.0 MiB / 100.0 MiB"), std::string::npos);
}

// The time left is told only once the rate rests on a few parts; a link that slows down shows
// its new speed within the window.
TEST(ProgressLineTest, TimeLeftWaitsForASteadyRate) {
  ProgressLine line;
  line.SetTotals(2, 200 * kMiB);
  uint64_t acknowledged = 0;
  line.Sample(0, 0, 0, 0);
  for (int64_t ms = 1000; ms <= 30000; ms += 1000) {
    acknowledged += ms <= 10000 ? 10 * kMiB : kMiB;  // 10 MiB/s, then 1 MiB/s
    line.Sample(ms, 0, acknowledged, acknowledged);
    if (ms == 1000) {
      EXPECT_EQ(line.Text("", 200).find("ETA"), std::string::npos) << "one part";
    }
  }
  EXPECT_NEAR(line.Rate(), 1.0 * kMiB, 0.02 * kMiB);
  const std::string text = line.Text("/docs/big.bin", 200);
  EXPECT_NE(text.find("0/2 files"), std::string::npos) << text;
  EXPECT_NE(text.find("1.0 MiB/s"), std::string::npos) << text;
  // 200 MiB - 120 MiB left at 1 MiB/s.
  EXPECT_NE(text.find("ETA 1m20s"), std::string::npos) << text;
  EXPECT_NE(text.find("/docs/big.bin"), std::string::npos) << text;
  EXPECT_LE(line.Text("/docs/big.bin", 30).size(), 30u);
}

TEST(ProgressLineTest, Summary) {
  struct Case {
    const char* verb;
    ProgressLine::Totals totals;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {"uploaded",
       {323, 100040192, 100040192, 0},
       7.6,
       "uploaded 323 files, 95.4 MiB in 7.6 s (12.6 MiB/s); 0 failed"},
      {"downloaded", {1, 0, 0, 2}, 0, "downloaded 1 file, 0 B in 0.0 s (0 B/s); 2 failed"},
      // A resumed file: its size is told, the rate is that of the bytes this run moved.
      {"uploaded",
       {1, 450 * kMiB, 45 * kMiB, 0},
       10,
       "uploaded 1 file, 450.0 MiB in 10.0 s (4.5 MiB/s); 0 failed"},
      // Interrupted: what was stored counts.
      {"uploaded",
       {0, 0, 38 * 10 * kMiB, 0, 1, 38, 38 * 10 * kMiB},
       285,
       "uploaded 0 files, 0 B in 4m45s (1.3 MiB/s); 0 failed; 38 parts (380.0 MiB) of 1 "
       "unfinished file stored"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgressLine::Summary(c.verb, c.totals, c.seconds), c.text) << c.text;
}

}  // namespace
