#include "clock.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(CounterToNs, ConvertsWithoutOverflowAtCommonFrequencies) {
    struct Case {
        std::int64_t count;
        std::int64_t frequency;
        std::int64_t ns;
    };
    const Case cases[] = {
        {0, 10'000'000, 0},
        {10'000'001, 10'000'000, 1'000'000'100},  // Windows' usual 10 MHz counter
        // A 10 MHz counter after 30 years: count × 10^9 alone would overflow 64 bits.
        {9'467'280'000'000'003, 10'000'000, 946'728'000'000'000'300},
        {3'000'000'000, 3'000'000'000, 1'000'000'000},
        {1'234'567'891, 1'000'000'000, 1'234'567'891},  // Linux: nanoseconds already
        {2, 3, 666'666'666},                            // each part truncates
    };
    for (const Case& c : cases) {
        EXPECT_EQ(counter_to_ns(c.count, c.frequency), c.ns) << c.count << " at " << c.frequency;
    }
}

TEST(NowNs, NeverGoesBackwards) {
    std::int64_t previous = now_ns();
    for (int i = 0; i < 100'000; ++i) {
        const std::int64_t current = now_ns();
        ASSERT_GE(current, previous);
        previous = current;
    }
}
