#include <gtest/gtest.h>

#include "service/TransferRate.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// Parts acknowledged every `every_ms`, each of `part` bytes, from 0 to `until_ms`.
TransferRate Steadily(uint64_t part, int64_t every_ms, int64_t until_ms) {
  TransferRate rate;
  rate.Begin(0);
  for (int64_t ms = every_ms; ms <= until_ms; ms += every_ms) rate.Add(ms, part);
  return rate;
}

// The rate is that of the acknowledged parts over the time they took, whatever their size:
// small parts often, large parts seldom (then the span reaches back over the last few).
TEST(TransferRateTest, RateOfAcknowledgedParts) {
  struct Case {
    const char* name;
    uint64_t part;
    int64_t every_ms;
    int64_t until_ms;
    double expected;  // bytes a second
  };
  const Case cases[] = {
      {"small parts", kMiB / 4, 250, 60000, 1.0 * kMiB},
      {"10 MiB parts at 6 MiB/s", 10 * kMiB, 1667, 60000, 6.0 * kMiB},
      {"100 MiB parts at 1 MiB/s", 100 * kMiB, 100000, 500000, 1.0 * kMiB},
  };
  for (const Case& c : cases) {
    const TransferRate rate = Steadily(c.part, c.every_ms, c.until_ms);
    const int64_t now = c.until_ms - c.until_ms % c.every_ms;
    EXPECT_NEAR(rate.Rate(now), c.expected, c.expected * 0.05) << c.name;
    EXPECT_TRUE(rate.Steady(now)) << c.name;
    EXPECT_NEAR(rate.SecondsLeft(now, 60 * kMiB), 60 * kMiB / c.expected,
                60 * kMiB / c.expected * 0.05)
        << c.name;
  }
}

// No rate, and no time left, while there is nothing to rest them on.
TEST(TransferRateTest, NoTimeLeftBeforeTheRateIsSteady) {
  TransferRate rate;
  rate.Begin(0);
  EXPECT_EQ(rate.Rate(500), 0);
  rate.Add(1000, 4 * kMiB);
  EXPECT_EQ(rate.Rate(1000), 0) << "less than two seconds in";
  EXPECT_NEAR(rate.Rate(2000), 4.0 * kMiB, 1) << "the rate holds for an interval";
  EXPECT_NEAR(rate.Rate(3000), 2.0 * kMiB, 1) << "then the wait counts";
  EXPECT_EQ(rate.SecondsLeft(2000, kMiB), -1) << "one part";
  rate.Add(1500, 4 * kMiB);
  rate.Add(2500, 4 * kMiB);
  rate.Add(3000, 4 * kMiB);
  EXPECT_TRUE(rate.Steady(3000));
  // The link stalls: the halves of the span disagree, and no time left is told.
  EXPECT_FALSE(rate.Steady(9000));
  EXPECT_EQ(rate.SecondsLeft(9000, kMiB), -1);
}

// A new run after a long pause starts afresh: the pause is not spread over its parts.
TEST(TransferRateTest, AnIdlePauseStartsANewRun) {
  TransferRate rate = Steadily(kMiB, 1000, 10000);
  EXPECT_FALSE(rate.Idle(10000));
  EXPECT_TRUE(rate.Idle(10000 + TransferRate::kIdleMs));
  rate.Begin(400000);
  rate.Add(401000, kMiB);
  rate.Add(402000, kMiB);
  rate.Add(403000, kMiB);
  EXPECT_NEAR(rate.Rate(403000), 1.0 * kMiB, 1);
  // Begin during a run changes nothing.
  rate.Begin(403500);
  EXPECT_NEAR(rate.Rate(405000), 3.0 * kMiB / 4, 1);
}

}  // namespace
