#include <gtest/gtest.h>

#include "cli/ProgressLine.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// The rate is the link's over the last seconds, shown from the first second with the time
// left at it; a link that carries nothing for a while is a wait for the server, and the rate
// after it is not dragged down by it. The bytes done never go back.
TEST(ProgressLineTest, RateAndTimeLeftComeFromTheLink) {
  ProgressLine line;
  line.SetTotals(2, 40 * kMiB);
  uint64_t link = 0;
  int64_t ms = 0;
  auto run = [&](int64_t until, uint64_t per_second, uint64_t done) {
    for (; ms <= until; ms += 100) {
      link += per_second / 10;
      line.Sample(ms, 0, done, done, link);
    }
  };
  line.Sample(ms, 0, 0, 0, 0);
  ms += 100;
  run(1000, 2 * kMiB, 0);
  EXPECT_NEAR(line.Rate(), 2.0 * kMiB, 0.05 * kMiB) << "shown within the first second";
  std::string text = line.Text("", 200);
  // 40 MiB travel as about 54.7 MiB of base64, 2 MiB of them carried: 26.4 s at 2 MiB/s.
  EXPECT_NE(text.find("2.0 MiB/s  ETA 26.4 s"), std::string::npos) << text;
  run(3000, 2 * kMiB, 4 * kMiB);
  run(6000, 0, 4 * kMiB);  // the server takes its time over the part
  text = line.Text("", 200);
  EXPECT_NE(text.find("waiting for the server"), std::string::npos) << text;
  EXPECT_EQ(text.find("ETA"), std::string::npos) << text;
  run(7000, 8 * kMiB, 10 * kMiB);
  EXPECT_NEAR(line.Rate(), 8.0 * kMiB, 0.5 * kMiB) << "the wait is not in the rate";
  line.Sample(ms, 0, 2 * kMiB, 2 * kMiB, link);  // a retry counts a part anew
  EXPECT_NE(line.Text("", 200).find("10.0 MiB / 40.0 MiB"), std::string::npos);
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
