#include "matrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "matrix_arguments.h"
#include "platform.h"

namespace {

// Processors of the given numbers, each in the L3 group of the same index.
std::vector<UsableProcessor> processors_of(const std::vector<std::int32_t>& numbers,
                                           const std::vector<std::int32_t>& l3_groups = {}) {
    std::vector<UsableProcessor> processors;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        processors.push_back({numbers[i], i < l3_groups.size() ? l3_groups[i] : 0});
    }
    return processors;
}

}  // namespace

TEST(PairSchedule, HoldsEveryUnorderedPairOnceLowerFirst) {
    struct Case {
        std::vector<std::int32_t> processors;
        std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    };
    const Case cases[] = {
        {{0, 1}, {{0, 1}}},
        {{0, 1, 2, 3}, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}},
        {{2, 5, 70}, {{2, 5}, {2, 70}, {5, 70}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
        for (const ProcessorPair& pair : pair_schedule(processors_of(c.processors))) {
            pairs.emplace_back(pair.first, pair.second);
        }
        EXPECT_EQ(pairs, c.pairs);
    }
    std::vector<std::int32_t> many(256);
    for (std::int32_t i = 0; i < 256; ++i) many[i] = i;
    EXPECT_EQ(pair_schedule(processors_of(many)).size(), 256u * 255u / 2u);
}

TEST(ConcurrentRounds, ShareNoProcessorAndNoL3GroupAndCoverEveryPairOnce) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> l3_groups;  // of processors 0, 1, ...
        std::vector<std::vector<std::size_t>> rounds;
    };
    // Pairs of 4 processors: 0:(0,1) 1:(0,2) 2:(0,3) 3:(1,2) 4:(1,3) 5:(2,3).
    const Case cases[] = {
        {"one L3 group", {0, 0, 0, 0}, {{0}, {1}, {2}, {3}, {4}, {5}}},
        {"two L3 groups of two", {0, 0, 1, 1}, {{0, 5}, {1}, {2}, {3}, {4}}},
        {"an L3 group each", {0, 1, 2, 3}, {{0, 5}, {1, 4}, {2, 3}}},
        {"one processor of unknown group", {0, 1, 2, -1}, {{0}, {1}, {2}, {3}, {4}, {5}}},
    };
    for (const Case& c : cases) {
        const std::vector<ProcessorPair> schedule = pair_schedule(processors_of({0, 1, 2, 3}, c.l3_groups));
        EXPECT_EQ(concurrent_rounds(schedule), c.rounds) << c.name;
    }
}

TEST(PairLines, EveryPairHasFreshLinesAndEachFirstProcessorItsOwnPages) {
    const std::vector<ProcessorPair> schedule = pair_schedule(processors_of({0, 1, 2, 3, 4}));
    const std::vector<PairLines> lines = allocate_pair_lines(schedule);
    ASSERT_EQ(lines.size(), schedule.size());
    std::set<std::uintptr_t> seen;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (void* line : {lines[i].counter_line, lines[i].samples_done_line}) {
            const auto address = reinterpret_cast<std::uintptr_t>(line);
            EXPECT_EQ(address % 64, 0u);
            EXPECT_TRUE(seen.insert(address / 64).second) << "pair " << i << " reuses a line";
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (schedule[i].first == schedule[j].first) continue;
            EXPECT_NE(reinterpret_cast<std::uintptr_t>(lines[i].counter_line) / 4096,
                      reinterpret_cast<std::uintptr_t>(lines[j].counter_line) / 4096);
        }
    }
}

TEST(MeasurePairs, TakeEverySampleAtOnceAndMarkAPairWhosePinFails) {
    const std::vector<UsableProcessor> usable = usable_processors();
    ASSERT_FALSE(usable.empty());
    // No machine has the second processor of either pair.
    const std::vector<ProcessorPair> pairs = {{usable.front().number, 1 << 20, 0, 0},
                                              {usable.back().number, (1 << 20) + 1, 1, 1}};
    const std::vector<PairLines> lines = allocate_pair_lines(pairs);
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::optional<PairTicks>> ticks = measure_pairs(pairs, lines, {10, 5});
    ASSERT_EQ(ticks.size(), 2u);
    for (const std::optional<PairTicks>& pair : ticks) {
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->samples.size(), 5u);
        EXPECT_FALSE(pair->pinned);
        for (const std::uint64_t sample : pair->samples) EXPECT_GT(sample, 0u);
    }
}

TEST(SummarisePair, MedianAndLeastPerHandOff) {
    // 10 hand-offs per sample at 2 ticks per ns: 20 ticks a nanosecond per hand-off.
    EXPECT_DOUBLE_EQ(summarise_pair({400, 200, 300}, 10, 2.0).median_ns, 15.0);
    EXPECT_DOUBLE_EQ(summarise_pair({400, 200, 300}, 10, 2.0).minimum_ns, 10.0);
    EXPECT_DOUBLE_EQ(summarise_pair({400, 200, 300, 500}, 10, 2.0).median_ns, 17.5);
}

TEST(MatrixCsv, HeaderAndRowsKeepTheirColumns) {
    std::ostringstream out;
    print_matrix_header(out);
    print_matrix_row(out, {3, 70, 0, -1}, {45.5, 40.254}, false);
    print_matrix_row(out, {0, 1, 0, 0}, {1234.5678, 1000.0}, true);
    EXPECT_EQ(out.str(),
              "first,second,first_l3_group,second_l3_group,median_ns,minimum_ns,pinned\n"
              "3,70,0,-1,45.50,40.25,no\n"
              "0,1,0,0,1234.57,1000.00,yes\n");
}

TEST(MatrixArguments, AcceptsTheFlagsAndRefusesAnythingElse) {
    struct Case {
        std::vector<std::string> arguments;
        bool accepted;
        std::vector<std::int32_t> processors = {};
        std::int32_t hand_offs = 0;
        std::int32_t samples = 0;
    };
    const Case cases[] = {
        {{}, true, {}, 1000, 200},
        {{"--processors", "8,0-3,2", "--hand-offs", "50", "--samples", "7", "--quiet", "--concurrent"},
         true, {0, 1, 2, 3, 8}, 50, 7},
        {{"--hand-offs", "100000000"}, true, {}, 100'000'000, 200},
        {{"--bogus"}, false},
        {{"--samples"}, false},
        {{"--samples", "x"}, false},
        {{"--samples", "0"}, false},
        {{"--samples", "1000001"}, false},
        {{"--hand-offs", "-5"}, false},
        {{"--hand-offs", "+5"}, false},
        {{"--hand-offs", "99999999999"}, false},
        {{"--processors", "3-1"}, false},
        {{"--processors", "0,,1"}, false},
        {{"--processors", ""}, false},
        {{"--processors", "0-99999999"}, false},
    };
    for (const Case& c : cases) {
        MatrixArguments parsed;
        std::string error;
        const bool accepted = parse_matrix_arguments(c.arguments, parsed, error);
        const std::string shown = c.arguments.empty() ? "(none)" : c.arguments[0] + " ...";
        EXPECT_EQ(accepted, c.accepted) << shown;
        EXPECT_EQ(error.empty(), c.accepted) << shown;
        if (!c.accepted || !accepted) continue;
        EXPECT_EQ(parsed.processors, c.processors) << shown;
        EXPECT_EQ(parsed.hand_offs, c.hand_offs) << shown;
        EXPECT_EQ(parsed.samples, c.samples) << shown;
    }
}
