/*
 * Fails one Backoff eleven times in a row, the delay doubling until 512000 ms would pass the cap
 * of 300000, then checks that one success starts it again at 1000 ms.
 */
#include <gtest/gtest.h>

#include "engine/Backoff.h"

namespace {

TEST(BackoffTest, DoublesFromOneSecondUpToFiveMinutesAndResetsOnSuccess) {
  Backoff backoff;
  EXPECT_TRUE(backoff.Ready());
  const long long expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000,
                                300000, 300000};
  for (long long delay : expected) {
    backoff.Fail();
    EXPECT_EQ(backoff.delay_ms(), delay);
    EXPECT_FALSE(backoff.Ready()) << "no new try before the delay has passed";
  }
  backoff.Succeed();
  EXPECT_TRUE(backoff.Ready());
  backoff.Fail();
  EXPECT_EQ(backoff.delay_ms(), 1000);
}

}  // namespace
