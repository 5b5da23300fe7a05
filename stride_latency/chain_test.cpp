/*
 * Checks the chain on regions of 8 and 1000 words, small enough to compare every word, and the
 * full region's shape by arithmetic alone, without allocating it. build_chain fills a vector,
 * which is then followed load by load or by walk_chain. Both walks are held against
 * word_at_position, which computes the visiting order without reading the chain.
 */
#include "chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// What an uncleared allocation might hold.
constexpr std::int32_t kLeftOver = 0x5A5A'5A5A;

// Filling the words with kLeftOver first makes any word that build_chain fails to write show up in
// the comparisons and sums.
std::vector<std::int32_t> chain_over(std::int32_t region_words, std::int32_t offset) {
    std::vector<std::int32_t> words(region_words, kLeftOver);
    build_chain(words.data(), region_words, chain_shape(offset, region_words));
    return words;
}

// The word at position p of the chain's visiting order from word 0.
std::int32_t word_at_position(ChainShape shape, std::int64_t p) {
    // The remainder picks the group and the quotient the element in it. With S = 3 and G = 2,
    // position 3 is group 1, element 1: word 4. `p` must be below M, as position M would give S
    // and not 0.
    return static_cast<std::int32_t>(p % shape.group_count * shape.stride + p / shape.group_count);
}

}  // namespace

TEST(BuildChain, MatchesTheEightWordExamples) {
    // S = 2 and G = 4: words 0 to 5 point two ahead, and the last group holds 1 and then 0.
    EXPECT_EQ(chain_over(8, 8), (std::vector<std::int32_t>{2, 3, 4, 5, 6, 7, 1, 0}));
    // S = 3 leaves a two-word tail, cleared rather than left as the allocation held it.
    EXPECT_EQ(chain_over(8, 12), (std::vector<std::int32_t>{3, 4, 5, 1, 2, 0, 0, 0}));
}

TEST(BuildChain, IsOneCycleThroughAllChainWordsAndClearsTheTail) {
    constexpr std::int32_t kWords = 1000;
    // The strides around 500 cross from two groups to one, and 501 leaves the longest tail, 499
    // words.
    for (const std::int32_t stride : {1, 3, 7, 16, 333, 499, 500, 501, 999, 1000}) {
        const std::vector<std::int32_t> words = chain_over(kWords, stride * 4);
        const ChainShape shape = chain_shape(stride * 4, kWords);
        std::int32_t index = 0;
        for (std::int32_t p = 0; p < shape.chain_length; ++p) {
            // Fatal, so that a wrong index stops the test before it is used to read `words`.
            ASSERT_EQ(index, word_at_position(shape, p)) << "stride " << stride << " position " << p;
            index = words[index];
        }
        EXPECT_EQ(index, 0) << "stride " << stride;
        // The chain words hold each index from 0 to M - 1 once, so they sum to M(M - 1) / 2;
        // anything left in the tail would change the sum.
        const std::int64_t m = shape.chain_length;
        EXPECT_EQ(touch_sum(words.data(), kWords), static_cast<std::uint32_t>(m * (m - 1) / 2))
            << "stride " << stride;
    }
}

TEST(WalkChain, EndsAtPositionLModMOfTheChain) {
    const std::vector<std::int32_t> example = chain_over(8, 12);
    EXPECT_EQ(walk_chain(example.data(), 0), 0);
    EXPECT_EQ(walk_chain(example.data(), 1), 2);  // position 16 mod 6 = 4 of 0, 3, 1, 4, 2, 5

    constexpr std::int32_t kWords = 1000;
    const std::vector<std::int32_t> words = chain_over(kWords, 7 * 4);
    const ChainShape shape = chain_shape(7 * 4, kWords);  // G = 142, M = 994
    // 62 passes make 992 loads, two short of the full cycle of 994; 63 make 1008 and end at
    // position 14 of the second round.
    for (const std::uint64_t passes : {1, 2, 62, 63, 100}) {
        const auto loads = static_cast<std::int64_t>(kLoadsPerPass * passes);
        EXPECT_EQ(walk_chain(words.data(), passes), word_at_position(shape, loads % shape.chain_length))
            << passes << " passes";
    }
}

TEST(ChainShape, CoversTheEdgeStrides) {
    struct Case {
        std::int32_t offset;
        std::int32_t stride;
        std::int32_t group_count;
        std::int32_t chain_length;
    };
    // The low two bits of an offset are dropped: 7 gives stride 1 as 4 does, and 70 gives 17,
    // whose whole groups leave a tail of four words.
    const Case cases[] = {
        {4, 1, kRegionWords, kRegionWords},
        {7, 1, kRegionWords, kRegionWords},
        {12, 3, 22'369'621, 67'108'863},
        {64, 16, 4'194'304, kRegionWords},
        {70, 17, 3'947'580, 67'108'860},
        {134'217'728, 33'554'432, 2, kRegionWords},
        {134'217'732, 33'554'433, 1, 33'554'433},  // over half the region: one group
        {268'435'455, 67'108'863, 1, 67'108'863},
        {268'435'456, kRegionWords, 1, kRegionWords},
        {kMaxOffset, kRegionWords, 1, kRegionWords},
    };
    for (const Case& c : cases) {
        const ChainShape shape = chain_shape(c.offset, kRegionWords);
        EXPECT_EQ(shape.stride, c.stride) << c.offset;
        EXPECT_EQ(shape.group_count, c.group_count) << c.offset;
        EXPECT_EQ(shape.chain_length, c.chain_length) << c.offset;
    }
}

TEST(WalkLength, RoundsTheStepsUpToWholePasses) {
    struct Case {
        std::int64_t cycles_count;
        WalkLength length;
    };
    // 20 loads need a second pass, but 80 fill five exactly and must not gain a sixth. The last
    // case needs more than 32 bits for its loads.
    const Case cases[] = {
        {0, {0, 0, 0}},
        {1, {10, 1, 16}},
        {2, {20, 2, 32}},
        {8, {80, 5, 80}},
        {2'147'483'647, {21'474'836'470, 1'342'177'280, 21'474'836'480}},
    };
    for (const Case& c : cases) {
        const WalkLength length = walk_length(c.cycles_count);
        EXPECT_EQ(length.step_count, c.length.step_count) << c.cycles_count;
        EXPECT_EQ(length.pass_count, c.length.pass_count) << c.cycles_count;
        EXPECT_EQ(length.load_count, c.length.load_count) << c.cycles_count;
    }
}

TEST(LatencyNs, DividesWholeTenthsByTheCycles) {
    EXPECT_EQ(latency_ns(0, 19, 1), 1.0);  // 1.9 tenths count as 1
    // 1009 ns are cut to 100 tenths before the division by 8; dividing directly would give
    // 12.6125.
    EXPECT_EQ(latency_ns(1'000, 2'009, 8), 12.5);
    // Only the difference of the two times counts, so a negative start is allowed.
    EXPECT_EQ(latency_ns(-5, 995, 4), 25.0);
    // 9 ns are no whole tenth, giving 0 / 0; 10 ns are one, giving 1 / 0.
    EXPECT_TRUE(std::isnan(latency_ns(0, 9, 0)));
    EXPECT_TRUE(std::isinf(latency_ns(0, 10, 0)));
}
