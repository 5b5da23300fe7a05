#include "workers.h"

#include <gtest/gtest.h>

#include <cstdint>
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
