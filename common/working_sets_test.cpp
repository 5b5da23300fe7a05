#include "working_sets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

namespace {

// A two-package machine: two L3 caches of 32 MiB, with L2 and L1 entries around them.
std::vector<LogicalProcessorEntry> fixture_entries() {
    auto cache = [](std::uint64_t mask, std::uint8_t level, std::uint32_t type, std::uint32_t size) {
        LogicalProcessorEntry entry{};
        entry.processor_mask = mask;
        entry.relationship = kRelationCache;
        entry.cache_level = level;
        entry.cache_type = type;
        entry.cache_size = size;
        return entry;
    };
    LogicalProcessorEntry package{};
    package.processor_mask = 0xF;
    package.relationship = kRelationProcessorPackage;
    return {package, cache(1, 1, kCacheData, 48 << 10), cache(1, 2, kCacheUnified, 2 << 20),
            cache(0xF, 3, kCacheUnified, 32 << 20), cache(0xF0, 3, kCacheUnified, 32 << 20)};
}

int fixture_query(void* buffer, std::uint32_t* length) {
    const std::vector<LogicalProcessorEntry> entries = fixture_entries();
    const auto needed = static_cast<std::uint32_t>(entries.size() * sizeof(LogicalProcessorEntry));
    const bool fits = buffer != nullptr && *length >= needed;
    *length = needed;
    if (fits) std::memcpy(buffer, entries.data(), needed);
    return fits ? 1 : 0;
}

int failing_query(void*, std::uint32_t* length) {
    *length = 0;
    return 0;
}

}  // namespace

TEST(TotalL3Bytes, AddsEveryL3CacheAndNothingElse) {
    EXPECT_EQ(total_l3_bytes(fixture_query), std::uint64_t{64} << 20);
    EXPECT_EQ(total_l3_bytes(failing_query), 0u);
    EXPECT_EQ(total_l3_bytes(nullptr), 0u);
}
