/*
 * Tests the pair-measuring code from end to end: which pairs are scheduled, which may run in the
 * same round, where their shared lines lie, how they are timed, and how the samples become CSV
 * rows. Scheduling, statistics, printing and argument parsing are checked on fixed inputs with
 * expected values worked out beforehand. The measuring tests instead run real threads on the
 * processors of the machine at hand, so they check bounds and flags rather than exact times. Most
 * scheduling tests build processors with a small helper, turn them into pairs with pair_schedule,
 * and refer to a pair by its index in that schedule. One measuring test swaps in its own partner
 * function, which reports back through two file-level atomics.
 */
#include "matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "matrix_arguments.h"
#include "platform.h"
#include "x86.h"

namespace {

// Processors of the given numbers, each in the L3 group of the same index.
std::vector<UsableProcessor> processors_of(const std::vector<std::int32_t>& numbers,
                                           const std::vector<std::int32_t>& l3_groups = {}) {
    // A number with no matching entry in l3_groups falls into group 0, so leaving the second
    // argument out puts all the processors in one known group, not in the unknown group -1.
    std::vector<UsableProcessor> processors;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        processors.push_back({numbers[i], i < l3_groups.size() ? l3_groups[i] : 0});
    }
    return processors;
}

// What --concurrent promises of any schedule: every pair once; within a round no
// processor and no L3 group twice, and a pair of unknown group alone; each round
// beginning with the earliest pair not yet measured, so that rows go out steadily.
void expect_concurrent_rounds_hold(const std::vector<ProcessorPair>& schedule, const char* name) {
    // A failed ASSERT leaves this helper but not the test that called it, so a caller looping over
    // several schedules still goes on to the next; `name` in the messages tells them apart.
    const std::vector<std::vector<std::size_t>> rounds = concurrent_rounds(schedule);
    std::vector<bool> measured(schedule.size());
    // The lowest schedule index not yet measured. It moves forward after each round, past pairs
    // that earlier rounds took out of turn as well.
    std::size_t first_left = 0;
    std::set<std::int32_t> processors;
    std::set<std::int32_t> groups;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        const std::vector<std::size_t>& round = rounds[r];
        ASSERT_FALSE(round.empty()) << name << ", round " << r;
        // This also catches a surplus round: once all pairs are measured, first_left equals
        // schedule.size(), so a further round fails either here or at the bounds check below.
        ASSERT_EQ(round.front(), first_left) << name << ", round " << r;
        // Processors and groups need to be distinct only within a round, so both sets start empty
        // each time, while `measured` carries over from round to round.
        processors.clear();
        groups.clear();
        for (const std::size_t index : round) {
            ASSERT_LT(index, schedule.size()) << name;
            ASSERT_FALSE(measured[index]) << name << ": pair " << index << " again in round " << r;
            measured[index] = true;
            const ProcessorPair& pair = schedule[index];
            if (pair.first_l3_group == -1 || pair.second_l3_group == -1) {
                ASSERT_EQ(round.size(), 1u) << name << ": pair " << index << " of unknown group not alone";
            }
            // insert().second is false for a value already in the set, so this fails on a
            // processor used by an earlier pair of the round and also on a pair that names the
            // same processor twice.
            ASSERT_TRUE(processors.insert(pair.first).second && processors.insert(pair.second).second)
                << name << ", round " << r << " shares a processor";
            // A pair inside one L3 group enters that group once. Without this case its second
            // insert would collide with its own first and fail a valid round.
            const bool one_group = pair.first_l3_group == pair.second_l3_group;
            ASSERT_TRUE(groups.insert(pair.first_l3_group).second &&
                        (one_group || groups.insert(pair.second_l3_group).second))
                << name << ", round " << r << " shares an L3 group";
        }
        while (first_left < measured.size() && measured[first_left]) ++first_left;
    }
    // first_left stops at the first gap, so it reaches the end only if no pair was left out.
    EXPECT_EQ(first_left, schedule.size()) << name << ": pairs never measured";
}

// `count` processors in L3 groups of `group_size`, the last `unknown` of no known group.
std::vector<UsableProcessor> grouped_processors(std::int32_t count, std::int32_t group_size, std::int32_t unknown) {
    std::vector<UsableProcessor> processors;
    // The unknown processors are the highest numbers. With 104, 8 and 8, processors 0 to 95 get
    // groups 0 to 11 and 96 to 103 get -1. A count that does not divide evenly leaves a smaller
    // last group: with 50 and 7, processor 49 is alone in group 7.
    for (std::int32_t p = 0; p < count; ++p) processors.push_back({p, p >= count - unknown ? -1 : p / group_size});
    return processors;
}

}  // namespace

TEST(ConcurrentRounds, OnBigMachinesEveryPairOnceAndNoRoundSharesAProcessorOrAnL3Group) {
    struct Case {
        const char* name;
        std::int32_t processors;
        std::int32_t group_size;
        std::int32_t unknown;
    };
    // The sizes are large enough to exercise the scheduler: 1024 processors make 1024 * 1023 / 2 =
    // 523,776 pairs. In the second case the pairs touching an unknown processor, 8 * 96 + 28 = 796
    // of them, each need a round of their own.
    const Case cases[] = {
        {"1024 processors in 64 L3 groups", 1024, 16, 0},
        {"104 processors in L3 groups of 8, the last 8 of no known group", 104, 8, 8},
        {"odd groups: 50 processors in L3 groups of 7", 50, 7, 0},
    };
    for (const Case& c : cases) {
        expect_concurrent_rounds_hold(pair_schedule(grouped_processors(c.processors, c.group_size, c.unknown)), c.name);
    }
}

TEST(PairSchedule, HoldsEveryUnorderedPairOnceLowerFirst) {
    struct Case {
        std::vector<std::int32_t> processors;
        std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
    };
    // The comparison is of whole vectors, so the order counts too: pairs are sorted by first
    // processor, then by second. The numbers 2, 5, 70 show that gaps in the numbering are kept and
    // not closed up.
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
    // Too many pairs to list, so only the count is checked: 256 * 255 / 2 = 32,640.
    std::vector<std::int32_t> many(256);
    for (std::int32_t i = 0; i < 256; ++i) many[i] = i;
    EXPECT_EQ(pair_schedule(processors_of(many)).size(), 256u * 255u / 2u);
}

TEST(ConcurrentRounds, ShareNoProcessorAndNoL3GroupAndCoverEveryPairOnce) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> l3_groups;  // of processors 0, 1, ...
        // Indexes into the schedule, in the order the rounds are run. With two groups of two,
        // pairs 0 and 5 each stay inside their own group and can share a round, while pairs 1 to 4
        // span both groups and must run alone. With a group each, the six pairs fall into three
        // rounds of two. With processor 3 unknown, each pair that could join another, such as
        // (0,1) with (2,3), has a partner pair that must run alone, so nothing is shared.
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
    // Five processors give ten pairs, and so twenty lines that must all differ.
    const std::vector<ProcessorPair> schedule = pair_schedule(processors_of({0, 1, 2, 3, 4}));
    const std::vector<PairLines> lines = allocate_pair_lines(schedule);
    ASSERT_EQ(lines.size(), schedule.size());
    // Holds line numbers, that is addresses divided by 64, so two different addresses within one
    // line would still count as reuse.
    std::set<std::uintptr_t> seen;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (void* line : {lines[i].counter_line, lines[i].samples_done_line}) {
            const auto address = reinterpret_cast<std::uintptr_t>(line);
            EXPECT_EQ(address % 64, 0u);
            EXPECT_TRUE(seen.insert(address / 64).second) << "pair " << i << " reuses a line";
        }
        // Pairs with the same first processor may share a page, so they are skipped. Between
        // different first processors the pages of the counter lines must differ.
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
    // The second processors and the L3 groups of the two pairs differ, so neither of those stands
    // in the way of measuring them in one call.
    const std::vector<std::optional<PairTicks>> ticks = measure_pairs(pairs, lines, {10, 5, 5, pair_time_limit_ns(10, 5)});
    ASSERT_EQ(ticks.size(), 2u);
    for (const std::optional<PairTicks>& pair : ticks) {
        ASSERT_TRUE(pair);
        // A refused pin does not cost the pair its samples: the full five are there, and only the
        // `pinned` flag tells that the threads ran where the system put them.
        EXPECT_EQ(pair->samples.size(), 5u);
        EXPECT_FALSE(pair->pinned);
        EXPECT_FALSE(pair->out_of_time);
        for (const std::uint64_t sample : pair->samples) EXPECT_GT(sample, 0u);
        // Both threads' share of every kept sample, where the system counts it.
        if (read_thread_run()) {
            EXPECT_TRUE(pair->least_run_share.has_value());
        }
    }
}

namespace {

// A partner whose first sample, the warm-up, is absurdly slow: it holds the counter for
// 200 ms before playing, spinning all the while, so that both threads run through it and
// it is no disturbed window that a retake would replace. Its ticks, and how many samples
// it played, are kept.
std::atomic<std::int32_t> partner_samples{0};
std::atomic<std::uint64_t> absurd_ticks{0};

// fetch_add returns the count before this call, so only the first call sees 0 and stalls; later
// calls just add to the count and play.
void partner_slow_at_first(std::atomic<std::int32_t>& counter) {
    if (partner_samples.fetch_add(1) == 0) {
        const std::uint64_t start = read_tsc();
        // performance_frequency() is in counts per second, so a fifth of it is 200 ms.
        const std::int64_t until = performance_counter() + performance_frequency() / 5;
        while (performance_counter() < until) {
        }
        // Stored before this side answers its first hand-off, so the figure is in place before the
        // stalled sample can finish.
        absurd_ticks.store(read_tsc() - start);
    }
    // The stalled call must play its side as well, or the main side would wait for ever on a
    // positive value that nobody flips.
    play_partner_side(counter);
}

}  // namespace

// Only timed samples are kept: the warm-up is played and thrown away, however slow.
TEST(MeasurePairs, TheWarmUpSampleIsNeverKept) {
    const std::vector<UsableProcessor> usable = usable_processors();
    // Skipping leaves the test here, which also keeps `usable.size() - 2` below from wrapping
    // round on a machine with one usable processor.
    if (usable.size() < 2) GTEST_SKIP() << "needs two processors for a pair";
    const std::vector<ProcessorPair> pairs = {{usable[usable.size() - 2].number, usable.back().number, 0, 0}};
    const std::vector<PairLines> lines = allocate_pair_lines(pairs);
    ASSERT_EQ(lines.size(), 1u);
    SampleSettings settings{10, 5, 5, pair_time_limit_ns(10, 5)};
    // The settings carry the function that plays the partner side, so the slow one can be put in
    // without touching the measuring code.
    settings.play_partner = partner_slow_at_first;
    const std::vector<std::optional<PairTicks>> ticks = measure_pairs(pairs, lines, settings);
    ASSERT_EQ(ticks.size(), 1u);
    ASSERT_TRUE(ticks[0]);
    // An abandoned pair comes back with no samples, so without this check the size check below
    // would fail with a less telling message.
    ASSERT_FALSE(ticks[0]->out_of_time);
    EXPECT_EQ(ticks[0]->samples.size(), 5u);
    // The warm-up and five timed samples, and again any sample whose threads did not have
    // their processors to themselves (on a busy machine).
    EXPECT_GE(partner_samples.load(), 6) << "the warm-up and five timed samples";
    // Both figures are time-stamp counter ticks, so they compare directly, with no calibration.
    for (const std::uint64_t sample : ticks[0]->samples) EXPECT_LT(sample, absurd_ticks.load());
}

// Both threads of a pair on one processor: every hand-off waits for the scheduler to
// switch between them, far slower than any time limit of a real pair allows.
TEST(MeasurePairs, APairWhosePartnerHardlyRunsIsAbandonedAtItsTimeLimit) {
    const std::int32_t processor = usable_processors().front().number;
    const std::vector<ProcessorPair> pairs = {{processor, processor, 0, 0}};
    const std::vector<PairLines> lines = allocate_pair_lines(pairs);
    ASSERT_EQ(lines.size(), 1u);
    // One sample asks for 1,000,000 hand-offs within a limit of 200,000,000 ns, which leaves 200
    // ns for each: too little when every one needs a switch of threads.
    const std::vector<std::optional<PairTicks>> ticks = measure_pairs(pairs, lines, {1'000'000, 5, 5, 200'000'000});
    ASSERT_EQ(ticks.size(), 1u);
    // Running out of time still gives a result. The optional is filled, the flag is set, and no
    // partly played sample is kept.
    ASSERT_TRUE(ticks[0]);
    EXPECT_TRUE(ticks[0]->out_of_time);
    EXPECT_TRUE(ticks[0]->samples.empty());
}

TEST(MedianIsSettled, OnceEnoughSamplesPinTheMedianWithinTheTolerance) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sorted;
        std::int32_t least;
        bool settled;
    };
    // The function under test takes its samples in ascending order, and each vector built here is
    // filled so that it stays sorted.
    std::vector<std::uint64_t> tight(40, 1000);
    std::vector<std::uint64_t> two_modes(40, 1000);
    // Indexes 0 to 19 hold 1000 and 20 to 39 hold 1500, so the two middle samples of the forty
    // already disagree.
    std::fill(two_modes.begin() + 20, two_modes.end(), 1500);
    // The middle 60% all at 1000, the tails far off: the median is known.
    std::vector<std::uint64_t> far_tails(100, 1000);
    // Indexes 0 to 19 become 500 and 80 to 99 become 9000, leaving sixty samples of 1000 around
    // the middle.
    std::fill(far_tails.begin(), far_tails.begin() + 20, 500);
    std::fill(far_tails.end() - 20, far_tails.end(), 9000);
    // The median and one side of it tight, the other side far off.
    std::vector<std::uint64_t> high_side_off(40, 1000);
    // The middle samples, at indexes 19 and 20, are both 1000, but the values jump to 2000 from
    // index 25. The median alone looks settled; its upper neighbourhood does not.
    std::fill(high_side_off.begin() + 25, high_side_off.end(), 2000);
    std::vector<std::uint64_t> low_side_off(40, 1000);
    // The mirror image: indexes 0 to 14 are 500, so the jump lies just below the middle. Together
    // the two cases show that both sides are looked at.
    std::fill(low_side_off.begin(), low_side_off.begin() + 15, 500);
    // Rising by 20 ticks a sample: the interval of the median spans far more than the tolerance.
    std::vector<std::uint64_t> spread;
    // The values run from 1000 to 4980 with the middle at 2980 and 3000, so having 200 samples,
    // far above the least of 20, is not enough by itself.
    for (std::uint64_t i = 0; i < 200; ++i) spread.push_back(1000 + 20 * i);
    const Case cases[] = {
        {"no samples", {}, 0, false},
        {"alike but fewer than the least", tight, 41, false},
        {"alike and as many as the least", tight, 40, true},
        {"two modes either side of the middle", two_modes, 20, false},
        {"far tails around a tight middle", far_tails, 20, true},
        {"the high side far off", high_side_off, 20, false},
        {"the low side far off", low_side_off, 20, false},
        {"spread evenly", spread, 20, false},
    };
    for (const Case& c : cases) EXPECT_EQ(median_is_settled(c.sorted, c.least), c.settled) << c.name;
}

TEST(SummarisePair, MedianAndLeastPerHandOff) {
    // 10 hand-offs per sample at 2 ticks per ns: 20 ticks a nanosecond per hand-off.
    EXPECT_DOUBLE_EQ(summarise_pair({400, 200, 300}, 10, 2.0).median_ns, 15.0);
    // The least sample is 200 ticks, and 200 / (10 * 2.0) = 10 ns. The samples are passed unsorted
    // on purpose: the caller need not sort them.
    EXPECT_DOUBLE_EQ(summarise_pair({400, 200, 300}, 10, 2.0).minimum_ns, 10.0);
    // With an even count the median is the mean of the two middle samples: (300 + 400) / 2 = 350
    // ticks, and 350 / 20 = 17.5 ns.
    EXPECT_DOUBLE_EQ(summarise_pair({400, 200, 300, 500}, 10, 2.0).median_ns, 17.5);
    // 9 hand-offs time 10 transfers: the partner's final 0 comes back too.
    EXPECT_DOUBLE_EQ(summarise_pair({400, 200, 300}, 9, 2.0).median_ns, 15.0);
}

TEST(NearestRankPercentile, TheSampleOfRankCeilingOfPercentTimesCount) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sorted;
        std::uint64_t p90;
        std::uint64_t p99;
    };
    // The values 1 to 100 equal their own ranks, so the expected percentile can be read off
    // directly.
    const std::vector<std::uint64_t> hundred = [] {
        std::vector<std::uint64_t> values;
        for (std::uint64_t v = 1; v <= 100; ++v) values.push_back(v);
        return values;
    }();
    // The rank is percent * count / 100, rounded up and counted from 1. Two samples give 1.8 and
    // 1.98, both rank 2. Twenty samples give 18 for the 90th, still in the lower cluster, and
    // 19.8, so rank 20, for the 99th, which is the lone 300.
    const Case cases[] = {
        {"one sample", {7}, 7, 7},
        {"two samples: both percentiles are the greater", {3, 9}, 9, 9},
        {"ten samples: the ninth and the tenth", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 9, 10},
        {"a hundred: ranks 90 and 99", hundred, 90, 99},
        {"ties", {5, 5, 5, 5, 5, 5, 5, 5, 5, 6}, 5, 6},
        {"all alike", {4, 4, 4}, 4, 4},
        {"two clusters, the upper a fifth", {10, 10, 11, 11, 12, 12, 13, 13, 200, 210}, 200, 210},
        {"two clusters, the upper a twentieth", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
                                                 10, 10, 10, 10, 10, 10, 10, 10, 10, 300}, 10, 300},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearest_rank_percentile(c.sorted, 90), c.p90) << c.name;
        EXPECT_EQ(nearest_rank_percentile(c.sorted, 99), c.p99) << c.name;
    }
}

TEST(SummarisePair, PercentilesNeverBelowTheMedianAndAllPerHandOff) {
    // One to fifty samples of two clusters: the order of the row's times holds for each.
    for (std::size_t n = 1; n <= 50; ++n) {
        std::vector<std::uint64_t> samples;
        // Every third sample, starting with the first, is slow, so the input is unsorted and the
        // median moves between the clusters as n grows. At n = 2 it is the mean of 4000 and 1001,
        // a value that is no sample, and the percentiles must still not fall below it.
        for (std::size_t i = 0; i < n; ++i) samples.push_back(i % 3 == 0 ? 4000 + i : 1000 + i);
        const PairSummary summary = summarise_pair(samples, 10, 2.0);
        EXPECT_LE(summary.minimum_ns, summary.median_ns) << n;
        EXPECT_LE(summary.median_ns, summary.p90_ns) << n;
        EXPECT_LE(summary.p90_ns, summary.p99_ns) << n;
    }
    // Of four samples the 90th and 99th percentiles have ranks 3.6 and 3.96, both rounded up to 4:
    // the 1000-tick sample, or 1000 / 20 = 50 ns.
    const PairSummary summary = summarise_pair({400, 200, 300, 1000}, 10, 2.0);
    EXPECT_DOUBLE_EQ(summary.p90_ns, 50.0);
    EXPECT_DOUBLE_EQ(summary.p99_ns, 50.0);
}

TEST(MatrixCsv, HeaderAndRowsKeepTheirColumns) {
    std::ostringstream out;
    print_matrix_header(out, false);
    // The summary is given as median, minimum, p90, p99, but the row prints `pinned` between the
    // minimum and p90. Times are rounded to two decimals, so 40.254 becomes 40.25 and 50.126
    // becomes 50.13.
    print_matrix_row(out, {3, 70, 0, -1}, {PairSummary{45.5, 40.254, 50.126, 61.0}, false});
    print_matrix_row(out, {0, 1, 0, 0}, {PairSummary{1234.5678, 1000.0, 1300, 2000}, true});
    // A pair with no summary keeps its commas and leaves the four times empty, so the later
    // columns stay in place; `pinned` is still printed.
    print_matrix_row(out, {0, 2, 0, 0}, {std::nullopt, true});
    // A run share of 0.99 adds nothing to the row, while 0.313 in the next one appends `disturbed`
    // and the share. Those two extra fields have no name in the header.
    print_matrix_row(out, {1, 2, 0, 0}, {PairSummary{50, 45, 50, 50}, true, 0.99});
    print_matrix_row(out, {1, 3, 0, 0}, {PairSummary{500, 45, 600, 700}, true, 0.313});
    EXPECT_EQ(out.str(),
              "first,second,first_l3_group,second_l3_group,median_ns,minimum_ns,pinned,p90_ns,p99_ns\n"
              "3,70,0,-1,45.50,40.25,no,50.13,61.00\n"
              "0,1,0,0,1234.57,1000.00,yes,1300.00,2000.00\n"
              "0,2,0,0,,,yes,,\n"
              "1,2,0,0,50.00,45.00,yes,50.00,50.00\n"
              "1,3,0,0,500.00,45.00,yes,600.00,700.00,disturbed,0.31\n");
}

TEST(MatrixCsv, UnderAHomeNodeEveryRowSaysWhetherItsCounterPageLayThereBeforeAnyDisturbedEnd) {
    std::ostringstream out;
    // The flag adds the pages_on_node column to the header; in the rows it is the filled fourth
    // member that adds the value.
    print_matrix_header(out, true);
    print_matrix_row(out, {0, 1, 0, 0}, {PairSummary{36.12, 33.8, 37.4, 39.95}, true, std::nullopt, 1.0});
    print_matrix_row(out, {0, 2, 0, 1}, {PairSummary{217, 49, 230, 233}, true, std::nullopt, 0.0});
    // The page share does not depend on the times: it is printed, with three decimals, even when
    // the summary is missing.
    print_matrix_row(out, {0, 3, 0, 1}, {std::nullopt, false, std::nullopt, 1.0});
    // The page share comes before the disturbed fields, so it stays under its header column
    // whether or not a row has them.
    print_matrix_row(out, {1, 2, 0, 1}, {PairSummary{500, 45, 600, 700}, true, 0.313, 0.0});
    EXPECT_EQ(out.str(),
              "first,second,first_l3_group,second_l3_group,median_ns,minimum_ns,pinned,p90_ns,p99_ns,pages_on_node\n"
              "0,1,0,0,36.12,33.80,yes,37.40,39.95,1.000\n"
              "0,2,0,1,217.00,49.00,yes,230.00,233.00,0.000\n"
              "0,3,0,1,,,no,,,1.000\n"
              "1,2,0,1,500.00,45.00,yes,600.00,700.00,0.000,disturbed,0.31\n");
}

TEST(RowsInOrder, EachRowGoesOutOnceEveryEarlierOneIsIn) {
    const std::vector<ProcessorPair> schedule = pair_schedule(processors_of({0, 1, 2, 3}));
    RowsInOrder rows = rows_in_order(schedule.size());
    std::ostringstream out;
    const MatrixRow row{PairSummary{1, 1, 1, 1}, true};
    struct Step {
        std::size_t index;
        std::size_t printed;
    };
    // Each step gives the row that comes in and how many rows that lets out. Rows 2 and 5 wait; 0
    // goes out alone; 1 takes the waiting 2 with it; 4 waits for 3, which then releases 3, 4 and
    // 5. The counts add up to the six pairs.
    const Step steps[] = {{2, 0}, {5, 0}, {0, 1}, {1, 2}, {4, 0}, {3, 3}};
    for (const Step& step : steps) {
        EXPECT_EQ(print_rows_in_order(out, rows, schedule, step.index, row), step.printed) << "row " << step.index;
    }
    std::vector<std::string> firsts_and_seconds;
    std::istringstream lines(out.str());
    // Processor numbers here have one digit, so the first three characters of a row are its pair,
    // such as `0,1`. No header was printed, so there is no line to skip.
    for (std::string line; std::getline(lines, line);) firsts_and_seconds.push_back(line.substr(0, 3));
    EXPECT_EQ(firsts_and_seconds, (std::vector<std::string>{"0,1", "0,2", "0,3", "1,2", "1,3", "2,3"}));
    // Nothing may stay held back once the last row is out.
    for (const std::optional<MatrixRow>& waiting : rows.waiting) EXPECT_FALSE(waiting);
}

TEST(MatrixArguments, AcceptsTheFlagsAndRefusesAnythingElse) {
    // On a machine of 16 logical processors.
    constexpr std::int32_t kProcessorCount = 16;
    // 16,000 ranges of 65,536 numbers each would be over a billion entries if they were expanded
    // before being checked against the machine.
    std::string ranges_past_the_machine = "0-65535";
    for (int i = 1; i < 16'000; ++i) ranges_past_the_machine += ",0-65535";
    // Just as many ranges, but all within the machine: they must be accepted and come down to
    // sixteen distinct processors.
    std::string many_ranges = "0-15";
    for (int i = 1; i < 16'000; ++i) many_ranges += ",0-15";
    std::vector<std::int32_t> every_processor(kProcessorCount);
    for (std::int32_t p = 0; p < kProcessorCount; ++p) every_processor[p] = p;
    struct Case {
        std::vector<std::string> arguments;
        bool accepted;
        // The defaults let a refused case be written as its arguments and `false`; for those the
        // expected values are not compared.
        std::vector<std::int32_t> processors = {};
        std::int32_t hand_offs = 0;
        std::optional<std::int32_t> samples = std::nullopt;
    };
    // Accepted lists come back sorted and without duplicates: `8,0-3,2` gives 0, 1, 2, 3, 8. With
    // no --processors the list is empty, and with no --hand-offs the count is 1000. Several limits
    // are tried on both sides, such as home node 65536 against 65537 and processor 15 against 16.
    // The ranges ending at 2147483647 matter because that is the largest 32-bit signed value, and
    // a loop that stepped past it would overflow.
    const Case cases[] = {
        {{}, true, {}, 1000, std::nullopt},
        {{"--processors", "8,0-3,2", "--hand-offs", "50", "--samples", "7", "--quiet", "--concurrent"},
         true, {0, 1, 2, 3, 8}, 50, 7},
        {{"--hand-offs", "100000000"}, true, {}, 100'000'000},
        {{"--processors", "15,0-15,3"}, true, every_processor, 1000},
        {{"--processors", many_ranges}, true, every_processor, 1000},
        {{"--home-node", "65536"}, true, {}, 1000},
        {{"--home-node", "-1"}, false},
        {{"--home-node", "65537"}, false},
        {{"--home-node", ""}, false},
        {{"--home-node"}, false},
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
        {{"--processors", "16"}, false},
        {{"--processors", "0-16"}, false},
        {{"--processors", "0-99999999"}, false},
        {{"--processors", "2147483647"}, false},
        {{"--processors", "2147483646-2147483647"}, false},
        {{"--processors", "0-2147483647"}, false},
        {{"--processors", ranges_past_the_machine}, false},
    };
    for (const Case& c : cases) {
        MatrixArguments parsed;
        std::string error;
        const bool accepted = parse_matrix_arguments(c.arguments, kProcessorCount, parsed, error);
        // The long lists run to tens of thousands of characters, so only the first 40 of the
        // second argument go into a failure message.
        const std::string shown = c.arguments.empty() ? "(none)" : (c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1].substr(0, 40) : ""));
        EXPECT_EQ(accepted, c.accepted) << shown;
        // The error text and the result must agree: a message exactly when the arguments are
        // refused.
        EXPECT_EQ(error.empty(), c.accepted) << shown;
        // Keeps the error from echoing a huge argument back in full.
        EXPECT_LT(error.size(), 1000u) << shown;
        // Parsed values are compared only where acceptance was both expected and given; a mismatch
        // between the two has already been reported above.
        if (!c.accepted || !accepted) continue;
        EXPECT_EQ(parsed.processors, c.processors) << shown;
        EXPECT_EQ(parsed.hand_offs, c.hand_offs) << shown;
        EXPECT_EQ(parsed.samples, c.samples) << shown;
        // The one accepted case that starts with --home-node passes 65536, so that constant is
        // enough here; in the other accepted cases the home node must stay unset.
        EXPECT_EQ(parsed.home_node, c.arguments.size() == 2 && c.arguments[0] == "--home-node"
                                        ? std::optional<std::int32_t>(65536)
                                        : std::nullopt)
            << shown;
    }
}
