#include "disturbed_window.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

TEST(RunShare, IsTheTimeRunOverTheTimePassedBetweenTwoReadings) {
    EXPECT_DOUBLE_EQ(*run_share(ThreadRunReading{1000, 5000}, ThreadRunReading{1950, 6000}), 0.95);
    EXPECT_DOUBLE_EQ(*run_share(ThreadRunReading{0, 0}, ThreadRunReading{0, 60'000'000}), 0.0);
    // Unknown where the system keeps no count, or where no time passed.
    EXPECT_FALSE(run_share(std::nullopt, ThreadRunReading{1, 2}));
    EXPECT_FALSE(run_share(ThreadRunReading{1, 2}, std::nullopt));
    EXPECT_FALSE(run_share(ThreadRunReading{1, 2}, ThreadRunReading{5, 2}));
}

TEST(DisturbedWindow, IsOneWhoseThreadRanLessThan95PercentAndSaysHowMuchItRan) {
    struct Case {
        std::optional<double> share;
        bool disturbed;
        const char* field;
    };
    const Case cases[] = {
        {1.0, false, ""},
        {1.02, false, ""},  // readings taken a little apart
        {0.95, false, ""},
        {0.9499, true, ",disturbed,0.94"},  // rounded down, never to the 0.95 of a clean one
        {0.94, true, ",disturbed,0.94"},
        {0.625, true, ",disturbed,0.62"},
        {0.0, true, ",disturbed,0.00"},
        {std::nullopt, false, ""},  // no count kept: nothing can be said
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_disturbed(c.share), c.disturbed) << c.share.value_or(-1);
        EXPECT_EQ(disturbed_field(c.share), c.field) << c.share.value_or(-1);
    }
    EXPECT_EQ(lesser_share(0.5, 0.97), 0.5);
    EXPECT_EQ(lesser_share(std::nullopt, 0.97), 0.97);
    EXPECT_EQ(lesser_share(0.6, std::nullopt), 0.6);
    EXPECT_FALSE(lesser_share(std::nullopt, std::nullopt));
}

// Windows whose threads ran the given shares, one after another: which one is kept and
// how many were measured.
TEST(MeasureUntilClean, RetriesADisturbedWindowAFewTimesAndKeepsTheCleanestOne) {
    struct Window {
        std::size_t index;
        std::optional<double> share;
    };
    struct Case {
        std::vector<std::optional<double>> shares;
        std::size_t kept;
        std::size_t measured;
    };
    const Case cases[] = {
        {{0.99, 0.2}, 0, 1},                       // clean at once
        {{0.5, 0.97, 0.99}, 1, 2},                 // clean the second time
        {{0.5, 0.7, 0.6, 0.55, 0.99}, 1, 4},       // never clean within the tries: the best
        {{0.3, 0.3, 0.2, 0.96}, 3, 4},             // clean at the last try
        {{std::nullopt, 0.5}, 0, 1},               // no count kept
        {{0.5, std::nullopt, 0.99}, 1, 2},
    };
    for (const Case& c : cases) {
        std::size_t measured = 0;
        const Window kept = measure_until_clean([&] { const std::size_t i = measured++; return Window{i, c.shares.at(i)}; },
                                                [](const Window& w) { return w.share; });
        EXPECT_EQ(kept.index, c.kept) << c.shares.size();
        EXPECT_EQ(measured, c.measured) << c.shares.size();
    }
}

// The system's own count: a thread that sleeps through a window runs next to none of
// it, one that spins runs most of it (all of it on an idle processor). The spin is
// taken again, as the programs take a window again, where other tests or a virtual
// machine's host had the processor for half of it.
TEST(ReadThreadRun, CountsTheTimeTheThreadRanAndNotTheTimeItSlept) {
    const std::optional<ThreadRunReading> before_sleep = read_thread_run();
    if (!before_sleep) GTEST_SKIP() << "this system keeps no count of a thread's run time";
    sleep_ms(50);
    const std::optional<ThreadRunReading> after_sleep = read_thread_run();
    const std::int64_t window = after_sleep->passed - before_sleep->passed;
    std::optional<double> spun;
    for (int tries = 0; tries < kMostWindowTries && !(spun && *spun > 0.5); ++tries) {
        const std::optional<ThreadRunReading> spin_start = read_thread_run();
        std::optional<ThreadRunReading> after_spin;
        do after_spin = read_thread_run();
        while (after_spin->passed < spin_start->passed + window);
        spun = run_share(spin_start, after_spin);
    }
    const std::optional<double> slept = run_share(before_sleep, after_sleep);
    ASSERT_TRUE(slept && spun);
    EXPECT_LT(*slept, 0.2);
    EXPECT_GT(*spun, 0.5);
    EXPECT_LT(*spun, 1.05);
}
