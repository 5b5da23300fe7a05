#include "threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform.h"
#include "watched_pages.h"

TEST(LoadSliceBytes, IsAnEqualShareInWholeSteps) {
    struct Case {
        std::uint64_t region_bytes;
        std::uint64_t threads;
        Traffic traffic;
        std::uint64_t slice_bytes;
    };
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    const Case cases[] = {
        {kGiB, 1, Traffic::Read, kGiB},
        {kGiB, 14, Traffic::Read, 76'693'504},   // 18724 steps of 4 KiB
        {kGiB, 14, Traffic::Copy, 76'693'504},   // an even number of steps already
        {kGiB, 3, Traffic::Write, 357'912'576},
        {kGiB, 3, Traffic::Copy, 357'908'480},   // one step less, to halve into whole steps
        {kGiB, 300'000, Traffic::Copy, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_slice_bytes(c.region_bytes, c.threads, c.traffic), c.slice_bytes) << c.threads;
    }
}

// One step over watched pages, a page each: the bytes each traffic counts are the bytes
// its kernel was seen to load and store, each side of a copy once.
TEST(StreamStep, EachTrafficCountsTheBytesItsKernelLoadsAndStores) {
    static_assert(kStepBytes == kWatchedPageBytes, "a step is one watched page");
    constexpr std::size_t kSourcePage = 1;
    constexpr std::size_t kDestinationPage = 3;
    using Pages = std::vector<bool>;
    const Pages none(5, false);
    const Pages source = {false, true, false, false, false};
    const Pages destination = {false, false, false, true, false};
    struct Case {
        Traffic traffic;
        std::uint64_t bytes;
        Pages loaded;
        Pages stored;
    };
    const Case cases[] = {
        {Traffic::Read, 4096, source, none},
        {Traffic::Write, 4096, none, source},
        {Traffic::Copy, 8192, source, destination},
    };
    for (const Case& c : cases) {
        unsigned char* const pages = watched_pages(5);
        ASSERT_NE(pages, nullptr);
        stream_step(c.traffic, pages + kSourcePage * kStepBytes, pages + kDestinationPage * kStepBytes, 0);
        const PageAccesses seen = watched_page_accesses();
        EXPECT_EQ(seen.loaded, c.loaded) << static_cast<int>(c.traffic);
        EXPECT_EQ(seen.stored, c.stored) << static_cast<int>(c.traffic);
        const auto pages_moved = static_cast<std::uint64_t>(std::count(seen.loaded.begin(), seen.loaded.end(), true) +
                                                            std::count(seen.stored.begin(), seen.stored.end(), true));
        EXPECT_EQ(bytes_per_step(c.traffic), pages_moved * kStepBytes) << static_cast<int>(c.traffic);
        EXPECT_EQ(bytes_per_step(c.traffic), c.bytes) << static_cast<int>(c.traffic);
    }
}

// Two load threads over small slices beside a latency thread over a small chain: every
// point counts whole steps, many passes over each slice, and loads; the idle point
// counts no bytes and opens its window only after the chase's refill loads.
TEST(RunPoint, CountsTheBytesOfEveryPassAndTheLoadsOfTheWindow) {
    // The last processors: the first ones are where other programs are most often pinned.
    const std::vector<UsableProcessor> usable = usable_processors();
    const std::int32_t latency_processor = usable.back().number;
    const std::int32_t load_processor = usable[usable.size() > 1 ? usable.size() - 2 : 0].number;
    constexpr std::uint64_t kSlice = 2 * 2 * kStepBytes;
    // Long enough that a thread on a processor shared with the rest of the suite's tests
    // still gets to run in it.
    constexpr std::int32_t kWindowMs = 100;
    for (const Traffic traffic : {Traffic::Read, Traffic::Write, Traffic::Copy}) {
        auto* const latency = new LatencySlot{};
        latency->processor = latency_processor;
        latency->region_bytes = 1 << 20;
        // More loads than the chase of a chain this small makes in a 20 ms window.
        latency->refill_loads = std::uint64_t{1} << 25;
        latency->pages_asked = PageKind::small;
        latency->tlb_locality = kDefaultTlbLocalityBytes;
        ASSERT_TRUE(start_latency_thread(*latency));
        ASSERT_NE(latency->region.pages, nullptr);

        auto* const region = static_cast<unsigned char*>(allocate_untouched_pages(2 * kSlice));
        const std::span<LoadSlot> loads{new LoadSlot[2]{}, 2};
        for (std::size_t i = 0; i < loads.size(); ++i) {
            loads[i].processor = load_processor;
            loads[i].slice_start = region + i * kSlice;
            loads[i].slice_bytes = kSlice;
            loads[i].traffic = traffic;
        }
        ASSERT_TRUE(start_load_threads(loads));

        const std::optional<PointFigures> loaded = run_point(loads, *latency, 0, kWindowMs);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_GT(loaded->bandwidth_mib_s, 0u);
        EXPECT_GT(loaded->latency_ns, 0.0);
        // The share of the window the latency thread ran, where the system counts it.
        if (read_thread_run()) {
            ASSERT_TRUE(loaded->latency_run_share.has_value());
            EXPECT_GT(*loaded->latency_run_share, 0.0);
            EXPECT_LT(*loaded->latency_run_share, 1.05);
        }
        std::uint64_t moved = 0;
        for (const LoadSlot& slot : loads) {
            const std::uint64_t bytes = slot.bytes_moved.load();
            EXPECT_EQ(bytes % bytes_per_step(traffic), 0u);
            // Far more than one pass over the slice: the stream wraps and goes on.
            EXPECT_GT(bytes, 8 * kSlice) << static_cast<int>(traffic);
            moved += bytes;
        }
        const std::uint64_t loads_before = latency->loads.load();
        const std::optional<PointFigures> idle = run_point(loads.first(0), *latency, 0, kWindowMs);
        ASSERT_TRUE(idle.has_value());
        EXPECT_EQ(idle->bandwidth_mib_s, 0u);
        EXPECT_GT(latency->loads.load(), loads_before + latency->refill_loads);
        EXPECT_EQ(loads[0].bytes_moved.load() + loads[1].bytes_moved.load(), moved);
    }
}
