#include "workers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

TEST(RavelinWindow, PassesFillTheWindowAtTheRateBeforeAndNeverFallBelowTheLeast) {
    struct Case {
        std::uint64_t moved;
        std::int64_t elapsed_ns;
        std::uint64_t round_bytes;
        std::uint64_t least;
        std::uint64_t passes;
    };
    const Case cases[] = {
        {1'000'000, 1'000'000, 1'000, 10, 55'000},  // 1 byte per ns over 50 ms, a tenth more
        {1'000'000, 100'000'000, 1'000'000, 10, 10},  // slow: the least
        {1'000, 0, 1'000, 10, 55'000'000},           // no time measured: taken as 1 ns, not a division by 0
        {1'000'000, 1'000'000, 1'000, 100'000, 100'000},
        {1'000, 1'000, 0, 10, 10},                   // nothing to move
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passes_for_window(c.moved, c.elapsed_ns, c.round_bytes, 50'000'000, c.least), c.passes)
            << c.moved << " " << c.elapsed_ns << " " << c.round_bytes;
    }
    // A rate too high to be real still gives a whole number of passes.
    EXPECT_GT(passes_for_window(~0ull, 1, 1, 50'000'000, 10), 10u);
}

// Two workers on the first two usable processors: each pins, allocates its own buffer,
// and the point's passes store into every line of each worker's set; each times its
// window against its own run time.
// Bytes over time to MiB/s, every worker's bytes counted.
TEST(RavelinBandwidth, IsEveryWorkersBytesOverTheWindowInMiBPerSecond) {
    struct Case {
        std::uint64_t bytes_per_pass;
        std::uint64_t workers;
        std::uint64_t passes;
        std::int64_t elapsed_ns;
        double mib_s;
    };
    const Case cases[] = {
        {1 << 20, 1, 1000, 1'000'000'000, 1000.0},
        {1 << 20, 4, 1000, 1'000'000'000, 4000.0},      // four workers move four times the bytes
        {4096, 3, 1000, 1'000'000, 4096 * 3 * 1000 * 1e3 / (1 << 20)},  // 11718.75, not 12288 in MB
        {3840, 15, 25'000, 500'000'000, 3840.0 * 15 * 25'000 * 2 / (1 << 20)},
    };
    for (const Case& c : cases) {
        const PointRun run{c.passes, c.elapsed_ns, std::nullopt, 0};
        EXPECT_DOUBLE_EQ(point_mib_s(c.bytes_per_pass, c.workers, run), c.mib_s) << c.workers << " workers";
    }
}

// The window runs from the first worker's start to the last one's end, however the
// workers' starts and ends are staggered; its share is its least worker's.
TEST(RavelinWindow, RunsFromTheFirstStartToTheLastEnd) {
    struct Times {
        std::int64_t start_ns;
        std::int64_t end_ns;
        std::optional<double> share;
    };
    struct Case {
        std::vector<Times> workers;
        std::int64_t elapsed_ns;
        std::optional<double> least;
        std::int32_t least_processor;
    };
    const Case cases[] = {
        {{{100, 200, 0.99}}, 100, 0.99, 0},
        {{{100, 300, 0.98}, {150, 250, 0.97}}, 200, 0.97, 1},
        {{{150, 250, 0.97}, {100, 300, 0.99}, {120, 400, 0.5}}, 300, 0.5, 2},
        {{{150, 250, std::nullopt}, {100, 300, std::nullopt}}, 200, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        std::vector<WorkerSlot> slots(c.workers.size());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            slots[i].processor = static_cast<std::int32_t>(i);
            slots[i].start_ns = c.workers[i].start_ns;
            slots[i].end_ns = c.workers[i].end_ns;
            slots[i].run_share = c.workers[i].share;
        }
        const PointRun run = point_run_of(slots, 7);
        EXPECT_EQ(run.passes, 7u);
        EXPECT_EQ(run.elapsed_ns, c.elapsed_ns) << slots.size() << " workers";
        EXPECT_EQ(run.least_share, c.least) << slots.size() << " workers";
        EXPECT_EQ(run.least_share_processor, c.least_processor) << slots.size() << " workers";
    }
}

TEST(RavelinWorkers, EveryWorkerRunsThePointOverItsOwnBuffer) {
    const std::vector<UsableProcessor> usable = usable_processors();
    ASSERT_FALSE(usable.empty());
    // The workers keep waiting for the next point, so the slots are never freed.
    const std::size_t count = usable.size() >= 2 ? 2 : 1;
    const std::span<WorkerSlot> slots{new WorkerSlot[count]{}, count};
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].processor = usable[i].number;
        slots[i].buffer_bytes = 8192;
    }
    ASSERT_TRUE(start_workers(slots));
    for (const WorkerSlot& slot : slots) {
        ASSERT_NE(slot.buffer.pages, nullptr);
        EXPECT_TRUE(slot.pinned);
    }
    // The buffers come written with the ordinary stores' pattern; the non-temporal
    // stores leave another.
    const PointRun run = run_point(slots, Mix::NonTemporalWrite, 4096, 1000);
    EXPECT_GT(run.elapsed_ns, 0);
    EXPECT_EQ(run.passes, 1000u);
    // The point's share is its least worker's, and names that worker's processor.
    if (read_thread_run()) {
        const WorkerSlot* least = nullptr;
        for (const WorkerSlot& slot : slots) {
            ASSERT_TRUE(slot.run_share.has_value());
            EXPECT_GT(*slot.run_share, 0.0);
            EXPECT_LT(*slot.run_share, 1.05);
            if (least == nullptr || *slot.run_share < *least->run_share) least = &slot;
        }
        EXPECT_EQ(run.least_share, least->run_share);
        EXPECT_EQ(run.least_share_processor, least->processor);
    } else {
        EXPECT_FALSE(run.least_share.has_value());
    }
    for (const WorkerSlot& slot : slots) {
        const auto* words = static_cast<const std::uint64_t*>(slot.buffer.pages);
        EXPECT_EQ(words[0], 0x5A5A'5A5A'5A5A'5A5Au);
        EXPECT_EQ(words[4096 / 8 - 1], 0x5A5A'5A5A'5A5A'5A5Au);
        EXPECT_EQ(words[4096 / 8], 0x3C3C'3C3C'3C3C'3C3Cu) << "past the set";
        EXPECT_LE(slot.start_ns, slot.end_ns);
    }
}
