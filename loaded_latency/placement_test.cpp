/*
 * Checks the placement arithmetic on literal inputs, so the results do not depend on the nodes of
 * the machine running them.
 */
#include "placement.h"

#include <gtest/gtest.h>

// Node 0 with processors and memory, node 1 with processors only, node 3 memory-only
// (node 2 absent, as a system may number them).
const std::vector<NumaNode> kCensus = {{0, {0, 1}, true}, {1, {2, 3}, false}, {3, {}, true}};

TEST(BallastPlacement, FindsAProcessorsNodeAndNodeZeroForOneNoneLists) {
    EXPECT_EQ(node_of_processor(kCensus, 1), 0);
    EXPECT_EQ(node_of_processor(kCensus, 2), 1);
    EXPECT_EQ(node_of_processor(kCensus, 9), 0);
    EXPECT_EQ(node_of_processor({}, 0), 0);
}

TEST(BallastPlacement, KeepsTheLoadRegionWithinAQuarterOfASmallNode) {
    EXPECT_EQ(load_region_bytes(0), std::uint64_t{1} << 30);
    EXPECT_EQ(load_region_bytes(std::uint64_t{64} << 30), std::uint64_t{1} << 30);
    // A quarter of 1 GiB is 256 MiB, under the cap; the 64 GiB node above would give 16 GiB and is
    // cut to 1 GiB.
    EXPECT_EQ(load_region_bytes(std::uint64_t{1} << 30), std::uint64_t{256} << 20);
}

TEST(BallastPlacement, WeighsEachRegionsShareByItsPages) {
    // (300 + 50) / 400; an unweighted mean would give 0.75.
    EXPECT_DOUBLE_EQ(*share_of_all({{1.0, 300}, {0.5, 100}}), 0.875);
    EXPECT_DOUBLE_EQ(*share_of_all({{0.0, 1}, {1.0, 3}}), 0.75);
    EXPECT_EQ(share_of_all({{1.0, 300}, {std::nullopt, 100}}), std::nullopt);
    EXPECT_EQ(share_of_all({}), 1.0);
}
