#include "delay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "arguments.h"

TEST(DelaySweep, RunsFromZeroToNearIdleInDoublings) {
    struct Case {
        double ns_per_count;
        std::vector<std::int32_t> sweep;
    };
    const Case cases[] = {
        // 1 µs is 4000 turns at 0.25 ns a turn.
        {0.25, {0, 15, 31, 62, 125, 250, 500, 1000, 2000, 4000}},
        {0.3, {0, 13, 26, 52, 104, 208, 416, 833, 1666, 3333}},
        // A machine so fast that 1 µs is more turns than a delay may have: capped.
        {0.001, {0, 390, 781, 1562, 3125, 6250, 12500, 25000, 50000, kMostDelay}},
        // So slow that the halvings meet: no delay twice, none below 1 but the first.
        {125, {0, 1, 2, 4, 8}},
        {1e9, {0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(default_delay_sweep(c.ns_per_count), c.sweep) << c.ns_per_count;
}

TEST(SpinDelay, IsSpunTurnByTurn) {
    // Not a timing of the machine: a loop folded away by the compiler would take next to
    // no time per turn, which no processor of 20 GHz or less can.
    const double ns_per_count = measure_ns_per_delay_count();
    EXPECT_GT(ns_per_count, 0.05);
    EXPECT_LT(ns_per_count, 1000.0);
}
