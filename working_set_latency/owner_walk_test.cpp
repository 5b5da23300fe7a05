/*
 * Checks how many timed laps follow from a trial lap, then runs an owned walk with each kind of
 * access and follows the chain afterwards to see that it is still one whole cycle. The second test
 * needs two usable processors and is skipped without them.
 */
#include "owner_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "platform.h"
#include "random_chain.h"

TEST(OwnedLapCount, EnoughForTheTimeAndNeverTooFew) {
    EXPECT_EQ(owned_lap_count(1'000'000), 20u);
    // A trial of zero is counted as 1 ns, which avoids a division by zero and gives the largest
    // count.
    EXPECT_EQ(owned_lap_count(0), static_cast<std::uint64_t>(kOwnedLapsNs));
    // 20 ms over 10 ms would be 2 laps, so the minimum of 4 applies.
    EXPECT_EQ(owned_lap_count(10'000'000), kLeastOwnedLaps);
    EXPECT_EQ(owned_lap_count(1'000'000'000), kLeastOwnedLaps);
}

TEST(TimeOwnedWalk, EitherAccessLeavesTheChainWholeAndTimesItsLoads) {
    const std::vector<UsableProcessor> usable = usable_processors();
    if (usable.size() < 2) GTEST_SKIP() << "needs a second processor for the owner";
    // Keeps the walker off the second processor, where the owner's thread is pinned; each side
    // spins while it waits for the other.
    ASSERT_TRUE(pin_current_thread_to(usable[0].number));
    constexpr std::uint64_t kBytes = 64 * 1024;
    constexpr std::uint64_t kLines = kBytes / kLinePairBytes;
    for (const OwnerAccess access : {OwnerAccess::read, OwnerAccess::write}) {
        // One spare pair leaves room to move the start up to a boundary.
        std::vector<unsigned char> region(kBytes + kLinePairBytes);
        // The chain's lines start on a pair's boundary.
        unsigned char* aligned =
            region.data() + (kLinePairBytes - reinterpret_cast<std::uintptr_t>(region.data()) % kLinePairBytes) %
                                kLinePairBytes;
        const void* start = build_random_pair_chain(aligned, kBytes, kChainSeed, 0);
        ASSERT_NE(start, nullptr);
        const std::optional<TimedWalk> walk = time_owned_walk(aligned, kBytes, start, kLines, {usable[1].number, access});
        ASSERT_TRUE(walk);
        EXPECT_GT(walk->ns_per_load, 0.0);
        // The owner's writes over every line of the set keep every link: one lap still
        // visits the first line of each pair once.
        std::set<const void*> visited;
        const void* line = start;
        for (std::uint64_t i = 0; i < kLines; ++i) {
            // A line below the region would wrap to a huge unsigned offset, so the upper bound
            // check catches it too.
            const auto offset = static_cast<std::uint64_t>(static_cast<const unsigned char*>(line) - aligned);
            EXPECT_EQ(offset % kLinePairBytes, 0u);
            EXPECT_LT(offset, kBytes);
            visited.insert(line);
            line = *static_cast<const void* const*>(line);
        }
        // Both checks are needed: a cycle of 256 lines would also be back at the start after 512
        // steps, but would have visited only 256.
        EXPECT_EQ(line, start);
        EXPECT_EQ(visited.size(), kLines);
    }
}
