/*
 * Steps a made-up clock through eleven failures and checks each delay one millisecond before its
 * end and at its end, then that a success starts the sequence over.
 */
#include <gtest/gtest.h>

#include "engine/Backoff.h"

namespace {

TEST(BackoffTest, DoublesFromOneSecondUpToFiveMinutesAndResetsOnSuccess) {
  Backoff backoff;
  int64_t now = -5000;  // the steady clock may start anywhere
  EXPECT_TRUE(backoff.Ready(now));
  // 256000 doubled would be 512000, past the cap, so 300000 follows and then repeats.
  const long long expected[] = {1000,  2000,   4000,   8000,   16000, 32000,
                                64000, 128000, 256000, 300000, 300000};
  for (long long delay : expected) {
    backoff.Fail(now);
    EXPECT_EQ(backoff.delay_ms(), delay);
    EXPECT_FALSE(backoff.Ready(now + delay - 1)) << "no new try before the delay has passed";
    EXPECT_TRUE(backoff.Ready(now + delay));
    now += delay;
  }
  backoff.Succeed();
  EXPECT_TRUE(backoff.Ready(now));
  backoff.Fail(now);
  EXPECT_EQ(backoff.delay_ms(), 1000);
}

}  // namespace
