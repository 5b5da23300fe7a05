#include "random_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned char kUntouched = 0xA5;

// A region aligned to a pair of lines, filled with a byte the chain must not overwrite
// outside the first eight bytes of each line it takes.
struct Region {
    std::vector<std::byte> storage;
    std::byte* start;
    explicit Region(std::size_t bytes) : storage(bytes + kLinePairBytes) {
        auto address = reinterpret_cast<std::uintptr_t>(storage.data());
        start = storage.data() + (kLinePairBytes - address % kLinePairBytes) % kLinePairBytes;
        std::memset(start, kUntouched, bytes);
    }
};

const void* next_line(const void* line) { return *static_cast<const void* const*>(line); }

// The line numbers, counted in steps of `spacing` bytes, of one lap of the chain from its
// start: build_random_chain's over every line (64), or build_random_pair_chain's over the
// first line of each pair (128). Checked to be one cycle through every such line of the
// region, each on its boundary, the region left as it was elsewhere.
std::vector<std::size_t> one_lap(const Region& region, std::size_t bytes, std::size_t tlb_locality_bytes,
                                 std::size_t spacing = kChainLineBytes) {
    const void* const start = spacing == kLinePairBytes
                                  ? build_random_pair_chain(region.start, bytes, kChainSeed, tlb_locality_bytes)
                                  : build_random_chain(region.start, bytes, kChainSeed, tlb_locality_bytes);
    EXPECT_EQ(start, region.start);
    const std::size_t line_count = bytes / spacing;
    std::vector<int> visits(line_count, 0);
    std::vector<std::size_t> lap;
    const void* line = start;
    for (std::size_t step = 0; step < line_count; ++step) {
        const auto offset = static_cast<std::size_t>(static_cast<const std::byte*>(line) - region.start);
        EXPECT_EQ(offset % spacing, 0u) << "step " << step;
        const std::size_t number = offset / spacing;
        if (number >= line_count || ++visits[number] != 1) {
            ADD_FAILURE() << "step " << step << " reaches line " << number << " outside the lap or again";
            return lap;
        }
        lap.push_back(number);
        line = next_line(line);
    }
    EXPECT_EQ(line, start) << "the lap does not close after every line";
    for (std::size_t i = 0; i < bytes; ++i) {
        if (i / spacing < line_count && i % spacing < sizeof(void*)) continue;
        if (static_cast<unsigned char>(region.start[i]) != kUntouched) {
            ADD_FAILURE() << "byte " << i << " was written";
            return lap;
        }
    }
    return lap;
}

}  // namespace

TEST(RandomChain, IsOneCycleThroughEveryWholeLine) {
    // One line, a few, powers of two and sizes that are not, one with a partial last line;
    // each as one window and in windows of the default locality.
    for (const std::size_t bytes : {64u, 128u, 192u, 4096u, 64u * 1000 + 17, 64u * 12345, 1u << 20, 3u << 20}) {
        for (const std::size_t locality : {std::size_t{0}, kDefaultTlbLocalityBytes}) {
            Region region(bytes);
            EXPECT_EQ(one_lap(region, bytes, locality).size(), bytes / kChainLineBytes) << bytes << " in " << locality;
        }
    }
}

// A lap takes each window's lines one after another and leaves the window only at the
// end of its lines, so it crosses from window to window once per window; the windows
// come in random order, not the order of memory.
TEST(RandomChain, ConsecutiveLoadsStayInOneWindowUntilItsEnd) {
    struct Case {
        std::size_t bytes;
        std::size_t locality;
    };
    const Case cases[] = {
        {std::size_t{4} << 20, kDefaultTlbLocalityBytes},  // 16 whole windows
        {64 * 1000, 64 * 7},                              // a short last window of 6 lines
        {64 * 100, 64},                                   // windows of one line: random over all
        {64 * 100, 64 * 100 + 64},                        // one window larger than the region
        {4096 * 300, 4096 + 17},                          // a locality of a page and a partial line
    };
    for (const Case& c : cases) {
        Region region(c.bytes);
        const std::vector<std::size_t> lap = one_lap(region, c.bytes, c.locality);
        const std::size_t line_count = c.bytes / kChainLineBytes;
        ASSERT_EQ(lap.size(), line_count) << c.bytes << " in " << c.locality;
        const std::size_t window_lines = std::min(c.locality / kChainLineBytes, line_count);
        const std::size_t window_count = (line_count + window_lines - 1) / window_lines;
        // The windows in the order the lap enters them, the lap taken as the cycle it is.
        std::vector<std::size_t> window_order;
        for (std::size_t step = 0; step < line_count; ++step) {
            const std::size_t window = lap[step] / window_lines;
            if (window != lap[(step + line_count - 1) % line_count] / window_lines) window_order.push_back(window);
        }
        // Entered once each: a window left before its end would be entered again later.
        std::vector<int> entered(window_count, 0);
        for (const std::size_t window : window_order) ++entered[window];
        EXPECT_EQ(window_order.size(), window_count == 1 ? 0 : window_count) << c.bytes << " in " << c.locality;
        for (std::size_t w = 0; w < window_count && window_count > 1; ++w) {
            EXPECT_EQ(entered[w], 1) << c.bytes << " window " << w;
        }
        std::size_t next_in_memory = 0;
        for (std::size_t i = 1; i < window_order.size(); ++i) next_in_memory += window_order[i] == window_order[i - 1] + 1;
        if (window_count >= 16) {
            EXPECT_LT(next_in_memory, window_count / 4) << c.bytes << " in " << c.locality;
        }
    }
}

TEST(RandomChain, OrderIsRandomButFixedBySeed) {
    constexpr std::size_t kBytes = 64 * 4096;
    Region first(kBytes), again(kBytes), other_seed(kBytes);
    build_random_chain(first.start, kBytes);
    build_random_chain(again.start, kBytes);
    build_random_chain(other_seed.start, kBytes, kChainSeed + 1);

    std::size_t next_in_memory = 0, same_as_again = 0, same_as_other_seed = 0;
    for (std::size_t i = 0; i < kBytes / kChainLineBytes; ++i) {
        const std::size_t at = i * kChainLineBytes;
        const auto target = [&](const Region& r) {
            return static_cast<const std::byte*>(next_line(r.start + at)) - r.start;
        };
        next_in_memory += target(first) == static_cast<std::ptrdiff_t>(at + kChainLineBytes);
        same_as_again += target(first) == target(again);
        same_as_other_seed += target(first) == target(other_seed);
    }
    EXPECT_EQ(same_as_again, kBytes / kChainLineBytes);
    // A random cycle over 4096 lines has about one successor in common with another.
    EXPECT_LT(next_in_memory, 16u);
    EXPECT_LT(same_as_other_seed, 16u);
}

TEST(RandomChain, RefusesARegionWithoutAWholeLineOrWithMoreLinesThanItNumbers) {
    Region region(63);
    EXPECT_EQ(build_random_chain(region.start, 63), nullptr);
    // Refused before a byte is written, so the small region stands in for the large one.
    EXPECT_EQ(build_random_chain(region.start, (kMostChainLines + 1) * kChainLineBytes), nullptr);
}

// The owner's walk: the first line of each whole pair once, no second line and nothing
// past the set's last whole pair, in one cycle (one_lap checks each of these).
TEST(RandomPairChain, IsOneCycleThroughTheFirstLineOfEveryWholePair) {
    // One pair, a pair and a half, a few, the tool's set of half a 512 KiB L2, sizes that are
    // not powers of two; each as one window and in windows of the default locality.
    for (const std::size_t bytes : {128u, 192u, 1024u, 5760u, 64u * 1000 + 17, 256u << 10, 3u << 20}) {
        for (const std::size_t locality : {std::size_t{0}, kDefaultTlbLocalityBytes}) {
            Region region(bytes);
            EXPECT_EQ(one_lap(region, bytes, locality, kLinePairBytes).size(), bytes / kLinePairBytes)
                << bytes << " in " << locality;
        }
    }
}

// Pair by pair, the order is the one the chain over every line takes over as many lines:
// the same shuffles, windows of the same bytes holding half as many lines.
TEST(RandomPairChain, TakesThePairsInTheOrderTheChainTakesLines) {
    struct Case {
        std::size_t pairs;
        std::size_t locality;
    };
    for (const Case c : {Case{4096, 0}, Case{10000, kDefaultTlbLocalityBytes}, Case{1000, kLeastTlbLocalityBytes}}) {
        Region pairs(c.pairs * kLinePairBytes), lines(c.pairs * kChainLineBytes);
        EXPECT_EQ(one_lap(pairs, c.pairs * kLinePairBytes, c.locality, kLinePairBytes),
                  one_lap(lines, c.pairs * kChainLineBytes, c.locality / 2))
            << c.pairs << " pairs in " << c.locality;
    }
}

TEST(RandomPairChain, RefusesARegionOffAPairBoundaryOrWithoutAWholePair) {
    Region region(4096);
    EXPECT_EQ(build_random_pair_chain(region.start + kChainLineBytes, 1024), nullptr);
    EXPECT_EQ(build_random_pair_chain(region.start, 127), nullptr);
    for (std::size_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(static_cast<unsigned char>(region.start[i]), kUntouched) << "byte " << i << " was written";
    }
}

TEST(Chase, MakesWholePassesAndEndsWhereSteppingEnds) {
    constexpr std::size_t kBytes = 64 * 1000;
    Region region(kBytes);
    const void* const start = build_random_chain(region.start, kBytes);
    struct Case {
        std::uint64_t asked;
        std::uint64_t made;
    };
    for (const Case c : {Case{0, 0}, Case{1, 8}, Case{8, 8}, Case{9, 16}, Case{999, 1000}, Case{2400, 2400}}) {
        EXPECT_EQ(chase_load_count(c.asked), c.made) << c.asked;
        const void* stepped = start;
        for (std::uint64_t i = 0; i < c.made; ++i) stepped = next_line(stepped);
        EXPECT_EQ(chase(start, c.asked), stepped) << c.asked;
    }
}

// In a uniformly random cycle every other line is equally likely to follow a given
// one; a shuffle that draws from the wrong range leaves some lines out.
TEST(RandomChain, AnyLineMayFollowAnother) {
    constexpr std::size_t kLines = 40;
    constexpr int kSeeds = 4000;
    Region region(kLines * kChainLineBytes);
    std::vector<int> followers_of_last(kLines, 0), followers_of_first(kLines, 0);
    for (int seed = 0; seed < kSeeds; ++seed) {
        build_random_chain(region.start, kLines * kChainLineBytes, static_cast<std::uint64_t>(seed));
        const auto line_after = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<const std::byte*>(next_line(region.start + i * kChainLineBytes)) -
                                            region.start) / kChainLineBytes;
        };
        ++followers_of_last[line_after(kLines - 1)];
        ++followers_of_first[line_after(0)];
    }
    constexpr int kExpected = kSeeds / (kLines - 1);  // about 102
    EXPECT_EQ(followers_of_last[kLines - 1], 0);
    EXPECT_EQ(followers_of_first[0], 0);
    for (std::size_t k = 0; k + 1 < kLines; ++k) {
        EXPECT_GT(followers_of_last[k], kExpected / 2) << "line " << k << " after the last";
        EXPECT_LT(followers_of_last[k], kExpected * 2) << "line " << k << " after the last";
        EXPECT_GT(followers_of_first[k + 1], kExpected / 2) << "line " << k + 1 << " after the first";
        EXPECT_LT(followers_of_first[k + 1], kExpected * 2) << "line " << k + 1 << " after the first";
    }
}

TEST(RandomChain, StartsLieEvenlyAroundTheLapOfTheSameChain) {
    struct Case {
        std::size_t bytes;
        std::size_t tlb_locality_bytes;
        std::size_t count;
    };
    const Case cases[] = {
        {64 * 64, 0, 1},
        {64 * 64, 0, 16},                          // four lines apart
        {64 * 1000, kLeastTlbLocalityBytes, 7},    // a lap that the count does not divide
        {64 * 5000, kLeastTlbLocalityBytes, 16},   // across windows
        {64 * 3, 0, 3},                            // every line a start
    };
    for (const Case& c : cases) {
        Region region(c.bytes);
        const std::vector<const void*> starts =
            build_random_chain_starts(region.start, c.bytes, c.count, kChainSeed, c.tlb_locality_bytes);
        ASSERT_EQ(starts.size(), c.count) << c.bytes << " bytes, " << c.count << " starts";
        // The lines laid, in the order a walk from line 0 meets them.
        std::vector<const void*> laid;
        for (const void* line = region.start; laid.size() < c.bytes / kChainLineBytes; line = next_line(line)) {
            laid.push_back(line);
        }
        // The chain is the one build_random_chain lays.
        const std::vector<std::size_t> lap = one_lap(region, c.bytes, c.tlb_locality_bytes);
        ASSERT_EQ(lap.size(), laid.size());
        for (std::size_t i = 0; i < lap.size(); ++i) {
            ASSERT_EQ(laid[i], region.start + lap[i] * kChainLineBytes) << c.bytes << " bytes, step " << i;
        }
        for (std::size_t k = 0; k < c.count; ++k) {
            EXPECT_EQ(starts[k], laid[k * laid.size() / c.count]) << c.bytes << " bytes, start " << k << " of " << c.count;
        }
    }
}

TEST(RandomChain, RefusesMoreStartsThanLinesOrNone) {
    Region region(64 * 4);
    EXPECT_TRUE(build_random_chain_starts(region.start, 64 * 4, 5).empty());
    EXPECT_TRUE(build_random_chain_starts(region.start, 64 * 4, 0).empty());
    EXPECT_TRUE(build_random_chain_starts(region.start, 63, 1).empty());
    EXPECT_EQ(build_random_chain_starts(region.start, 64 * 4, 4).size(), 4u);
}
