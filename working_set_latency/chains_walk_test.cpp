/*
 * Checks how a load count is rounded to whole rounds, and that chase_chains moves each walk the
 * same number of links along the shared chain. The expected lines come from stepped, which follows
 * one walk at a time.
 */
#include "chains_walk.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "random_chain.h"

namespace {

// The first word of each line holds the address of the next, so one step is one load.
const void* stepped(const void* line, std::uint64_t steps) {
    for (std::uint64_t i = 0; i < steps; ++i) line = *static_cast<const void* const*>(line);
    return line;
}

}  // namespace

TEST(ChainsLoadCount, RoundsUpToWholeRounds) {
    EXPECT_EQ(chains_load_count(8, 2), 8u);
    EXPECT_EQ(chains_load_count(9, 2), 10u);
    EXPECT_EQ(chains_load_count(1, 16), 16u);
    // 4096 is 1365 rounds of 3 and one load over, so a 1366th round is made: 4098 loads.
    EXPECT_EQ(chains_load_count(4096, 3), 4098u);
    EXPECT_EQ(chains_load_count(0, 5), 0u);
}

TEST(ChaseChains, EveryWalkGoesOnFromItsOwnLineOneLoadARound) {
    constexpr std::size_t kLines = 1000;
    std::vector<std::byte*> storage(kLines * kChainLineBytes / sizeof(std::byte*) + kChainLineBytes);
    auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    // Moves up to the next line boundary; the outer remainder makes the shift zero when the
    // storage is already aligned.
    void* region = reinterpret_cast<std::byte*>(storage.data()) + (kChainLineBytes - address % kChainLineBytes) % kChainLineBytes;
    for (std::size_t chains = 2; chains <= kMostChains; ++chains) {
        std::vector<const void*> lines = build_random_chain_starts(region, kLines * kChainLineBytes, chains, kChainSeed, 0);
        ASSERT_EQ(lines.size(), chains);
        const std::vector<const void*> starts = lines;
        // 37 loads take whole rounds: the walks make as many each.
        const std::uint64_t rounds = chains_load_count(37, chains) / chains;
        // Two walks make 38 loads in 19 rounds; sixteen make 48 in 3.
        chase_chains(lines, 37);
        for (std::size_t k = 0; k < chains; ++k) {
            EXPECT_EQ(lines[k], stepped(starts[k], rounds)) << chains << " walks, walk " << k;
        }
        // No loads means no rounds, so the entries must stay where the last call left them.
        chase_chains(lines, 0);
        for (std::size_t k = 0; k < chains; ++k) {
            EXPECT_EQ(lines[k], stepped(starts[k], rounds)) << chains << " walks, walk " << k << ", no load";
        }
    }
}
