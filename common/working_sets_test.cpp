#include "working_sets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>


TEST(WorkingSetSizes, StepThroughOctavesInWholeLinesAndEndAtTheLargest) {
    struct Case {
        std::uint64_t from, to;
        std::int32_t steps;
        std::vector<std::uint64_t> sizes;
    };
    const Case cases[] = {
        {4096, 32768, 1, {4096, 8192, 16384, 32768}},
        // 4096 × √2 = 5792.6 and 8192 × √2 = 11585.2, rounded down to whole lines.
        {4096, 16384, 2, {4096, 5760, 8192, 11584, 16384}},
        {4096, 4096, 2, {4096}},
        // A largest size off the grid is measured too.
        {4096, 10000, 1, {4096, 8192, 9984}},
        // Below one line or between lines, the sizes round down, never to nothing.
        {100, 100, 1, {64}},
        {64, 256, 8, {64, 128, 192, 256}},
        {std::uint64_t{1} << 30, std::uint64_t{1} << 31, 1, {std::uint64_t{1} << 30, std::uint64_t{1} << 31}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(working_set_sizes(c.from, c.to, c.steps), c.sizes) << c.from << " to " << c.to << " by " << c.steps;
    }
    // The default sweep: 18 octaves at two points each, both ends included.
    const std::vector<std::uint64_t> sweep = working_set_sizes(4096, std::uint64_t{1} << 30, 2);
    EXPECT_EQ(sweep.size(), 37u);
    EXPECT_EQ(sweep.back(), std::uint64_t{1} << 30);
}

TEST(DefaultLargestBytes, IsAGibibyteOrEightL3sWithinHalfTheAvailableMemory) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    EXPECT_EQ(default_largest_bytes(32 * kMiB, 0), 1024 * kMiB);
    EXPECT_EQ(default_largest_bytes(300 * kMiB, 0), 2400 * kMiB);
    EXPECT_EQ(default_largest_bytes(300 * kMiB, 24 * 1024 * kMiB), 2400 * kMiB);
    EXPECT_EQ(default_largest_bytes(300 * kMiB, 1024 * kMiB), 512 * kMiB);
}
