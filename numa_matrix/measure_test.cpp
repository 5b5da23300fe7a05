#include "measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matrix.h"
#include "mixes.h"
#include "platform.h"

TEST(LeastRunShare, IsTheLeastKnownShareOfTheStreams) {
    struct Case {
        std::vector<std::optional<double>> shares;
        std::optional<double> least;
    };
    const Case cases[] = {
        {{0.99, 0.97, 1.0}, 0.97},
        {{0.99, 0.4, 0.98}, 0.4},  // one stream kept from its processor is enough
        {{std::nullopt, 0.6}, 0.6},
        {{std::nullopt, std::nullopt}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(least_run_share(c.shares), c.least) << c.shares.size();
}

// Two streams on one processor each have it about half of the time: however often
// the window is taken again, it is never clean, and says so.
TEST(StreamBandwidth, CountsTheShareEachStreamRanFromItsRelease) {
    if (!read_thread_run()) GTEST_SKIP() << "this system keeps no count of a thread's run time";
    constexpr std::uint64_t kPartBytes = 64 * kStreamStepBytes;
    // Page-aligned, as the kernel's loads need; never given back, as the tree's pages.
    auto* const region = static_cast<unsigned char*>(allocate_untouched_pages(2 * kPartBytes));
    ASSERT_NE(region, nullptr);
    std::string error;
    const std::optional<StreamBandwidth> alone = stream_bandwidth(Mix::Read, region, kPartBytes, {0}, error);
    ASSERT_TRUE(alone) << error;
    EXPECT_GT(alone->mib_s, 0);
    ASSERT_TRUE(alone->least_run_share);
    EXPECT_GT(*alone->least_run_share, 0.0);
    EXPECT_LT(*alone->least_run_share, 1.05);

    const std::optional<StreamBandwidth> crowded = stream_bandwidth(Mix::Read, region, kPartBytes, {0, 0}, error);
    ASSERT_TRUE(crowded) << error;
    ASSERT_TRUE(crowded->least_run_share);
    EXPECT_LT(*crowded->least_run_share, 0.6);
    EXPECT_GT(*crowded->least_run_share, 0.0);
}

// A stream that stores writes within its own part alone, pass after pass: the bytes
// past it (the next stream's, or the chain's) stay as they were, and every mix moves
// bytes.
TEST(StreamBandwidth, StreamsThatStoreKeepToTheirParts) {
    constexpr std::uint64_t kPartBytes = 3 * kStreamStepBytes;  // no whole number of 2:1's stretches
    constexpr std::uint64_t kGuardBytes = kStreamStepBytes;
    auto* const region = static_cast<unsigned char*>(allocate_untouched_pages(kPartBytes + kGuardBytes));
    ASSERT_NE(region, nullptr);
    unsigned char* const guard = region + kPartBytes;
    for (const Mix mix : {Mix::Write, Mix::NonTemporalWrite, Mix::Copy, Mix::TwoToOne}) {
        std::memset(guard, 0xA5, kGuardBytes);
        std::string error;
        const std::optional<StreamBandwidth> moved = stream_bandwidth(mix, region, kPartBytes, {0}, error);
        ASSERT_TRUE(moved) << mix_name(mix) << ": " << error;
        EXPECT_GT(moved->mib_s, 0) << mix_name(mix);
        EXPECT_EQ(std::count(guard, guard + kGuardBytes, 0xA5), static_cast<std::ptrdiff_t>(kGuardBytes))
            << mix_name(mix);
    }
}

// Readings in ns: the release at passed = 1000. A stream that ran 400 of the 1000 ns from
// the release to its end ran 0.4 of them, though it ran all of the 400 ns from its own
// first reading (it got its processor only then).
TEST(StreamRunShare, IsCountedFromTheReleaseNotFromTheStreamsOwnStart) {
    struct Case {
        const char* name;
        std::optional<ThreadRunReading> released, at_start, at_end;
        std::optional<double> share;
    };
    const Case cases[] = {
        {"given its processor at once", ThreadRunReading{0, 1000}, ThreadRunReading{50, 1000},
         ThreadRunReading{1040, 2000}, 0.99},
        {"given its processor late", ThreadRunReading{0, 1000}, ThreadRunReading{50, 1600},
         ThreadRunReading{450, 2000}, 0.4},
        {"no count at the release", std::nullopt, ThreadRunReading{50, 1600}, ThreadRunReading{450, 2000},
         std::nullopt},
        {"no count of its own", ThreadRunReading{0, 1000}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<double> share = stream_run_share(c.released, c.at_start, c.at_end);
        ASSERT_EQ(share.has_value(), c.share.has_value()) << c.name;
        if (share) {
            EXPECT_DOUBLE_EQ(*share, *c.share) << c.name;
        }
    }
}

// Four streams sharing a region each read a part of their own, together the region's
// first four parts.
TEST(StreamParts, EachStreamReadsAPartOfItsOwn) {
    alignas(4096) static unsigned char region[4 * 2 * kStreamStepBytes] = {};
    constexpr std::uint64_t kPart = 2 * kStreamStepBytes;
    std::set<const unsigned char*> starts;
    for (std::size_t k = 0; k < 4; ++k) {
        const unsigned char* part = stream_part(region, kPart, k);
        EXPECT_GE(part, region);
        EXPECT_LE(part + kPart, region + sizeof region) << k;
        EXPECT_EQ((part - region) % kPart, 0) << k;
        starts.insert(part);
    }
    EXPECT_EQ(starts.size(), 4u) << "two streams read the same part";
}

// Bytes over time to MiB/s, as the cell's row prints it.
TEST(StreamMibS, IsBytesOverTheWindowIn2To20BytesASecond) {
    struct Case {
        std::uint64_t bytes;
        std::int64_t ns;
        double mib_s;
    };
    const Case cases[] = {
        {std::uint64_t{1} << 30, 1'000'000'000, 1024.0},
        {std::uint64_t{1} << 30, 500'000'000, 2048.0},
        {1'000'000'000, 1'000'000'000, 1e9 / (1 << 20)},  // 953.67, not 1000 in MB
        {0, 500'000'000, 0.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(stream_mib_s(c.bytes, c.ns), c.mib_s) << c.bytes << " in " << c.ns;
}

// A cell's row is marked by either measurement's window that never ran clean: a walk
// kept from its processor marks it as much as a stream does.
TEST(MeasuredCell, IsMarkedDisturbedByTheLatencyWalkOrTheStreams) {
    struct Case {
        std::optional<double> walk, streams;
        const char* row;
    };
    const Case cases[] = {
        {0.99, 0.98, "0,1,copy,100.00,20000,1.000,small"},
        {0.40, 0.98, "0,1,copy,100.00,20000,1.000,small,disturbed,0.40"},
        {0.99, 0.50, "0,1,copy,100.00,20000,1.000,small,disturbed,0.50"},
        {0.40, std::nullopt, "0,1,copy,100.00,20000,1.000,small,disturbed,0.40"},
        {std::nullopt, std::nullopt, "0,1,copy,100.00,20000,1.000,small"},
    };
    for (const Case& c : cases) {
        const Cell cell = measured_cell({0, 1}, Mix::Copy, TimedWalk{100.0, c.walk},
                                        StreamBandwidth{20000.0, c.streams}, 1.0, PageKind::small);
        EXPECT_EQ(cell_row(cell), c.row);
    }
}
