/*
 * Checks the L3 sum and the chain size without asking the real machine: fixture_query stands in
 * for the system's query and serves whatever a test has put in fixture_entries, so a test fills
 * that vector before calling. refusing_query covers a query that never answers.
 */
#include "working_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<LogicalProcessorEntry> fixture_entries;

// Answers as the system's query does, from fixture_entries.
int fixture_query(void* buffer, std::uint32_t* length) {
    const auto needed = static_cast<std::uint32_t>(fixture_entries.size() * sizeof(LogicalProcessorEntry));
    // The first of total_l3_bytes's two calls passes no buffer and counts as not fitting, yet
    // still learns the length.
    const bool fits = buffer != nullptr && *length >= needed;
    *length = needed;
    if (!fits || fixture_entries.empty()) return 0;
    std::memcpy(buffer, fixture_entries.data(), needed);
    return 1;
}

int refusing_query(void*, std::uint32_t* length) {
    *length = 0;
    return 0;
}

LogicalProcessorEntry cache(std::uint8_t level, std::uint32_t type, std::uint32_t size) {
    LogicalProcessorEntry entry{};
    entry.relationship = kRelationCache;
    entry.cache_level = level;
    entry.cache_type = type;
    entry.cache_size = size;
    return entry;
}

}  // namespace

TEST(TotalL3, AddsEveryL3CacheAndNothingElse) {
    LogicalProcessorEntry core{};
    core.relationship = kRelationProcessorCore;
    core.cache_level = 3;  // meaningless outside a cache entry
    core.cache_size = 1 << 30;
    // The two L3 entries give 64 MiB; counting the core entry by its level alone would add another
    // 1 GiB.
    fixture_entries = {core, cache(1, kCacheData, 48 << 10), cache(2, kCacheUnified, 2 << 20),
                       cache(3, kCacheUnified, 32 << 20), cache(3, kCacheUnified, 32 << 20)};
    EXPECT_EQ(total_l3_bytes(fixture_query), std::uint64_t{64} << 20);
    fixture_entries = {cache(1, kCacheData, 48 << 10)};
    EXPECT_EQ(total_l3_bytes(fixture_query), 0u);
    EXPECT_EQ(total_l3_bytes(refusing_query), 0u);
    EXPECT_EQ(total_l3_bytes(nullptr), 0u);
}

TEST(ChainBytes, IsOneGibibyteOrEightTimesTheL3) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    EXPECT_EQ(chain_bytes(0), kLeastChainBytes);
    EXPECT_EQ(chain_bytes(32 * kMiB), kLeastChainBytes);
    // The turning point: 8 times 128 MiB is exactly 1 GiB.
    EXPECT_EQ(chain_bytes(128 * kMiB), kLeastChainBytes);
    EXPECT_EQ(chain_bytes(300 * kMiB), 2400 * kMiB);
    // Two sockets of 1.5 GiB of L3 (stacked caches): 24 GiB, no 32-bit wrap.
    EXPECT_EQ(chain_bytes(3072 * kMiB), 24576 * kMiB);
}
