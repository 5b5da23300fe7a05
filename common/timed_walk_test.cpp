/*
 * Checks how a trial walk's pace becomes a load count.
 */
#include "timed_walk.h"

#include <gtest/gtest.h>

TEST(TimedLoadCount, ScalesTheTrialToTheTimedWalkInWholePasses) {
    EXPECT_EQ(timed_load_count(1'000'000, kTimedWalkNs), 1'000'000u);
    EXPECT_EQ(timed_load_count(1'000'000, kTimedWalkNs / 4), 4'000'000u);
    // 1001 is no multiple of 8, so it rounds up to 1008.
    EXPECT_EQ(timed_load_count(1001, kTimedWalkNs), 1008u);
    EXPECT_EQ(timed_load_count(1, 2 * kTimedWalkNs), 8u);  // never none
    EXPECT_GT(timed_load_count(4096, 0), 0u);               // a clock that did not move
}
