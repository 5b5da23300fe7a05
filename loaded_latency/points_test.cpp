#include "points.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "disturbed_window.h"

TEST(PointFigures, DividesWhatWasCountedInTheWindowByItsWallTime) {
    struct Case {
        WindowReading start;
        WindowReading end;
        std::uint64_t bandwidth_mib_s;
        double latency_ns;
    };
    constexpr std::uint64_t kMiB = 1 << 20;
    const Case cases[] = {
        // 250 ms, 5000 MiB moved: 20000 MiB/s; 2 million loads: 125 ns each.
        {{1'000'000, 0, 0}, {251'000'000, 5000 * kMiB, 2'000'000}, 20'000, 125.0},
        // Only what was counted inside the window counts, not the totals before it.
        {{5'000'000'000, 7 * kMiB, 123}, {5'500'000'000, 7 * kMiB + 100 * kMiB, 123 + 3'000'000}, 200, 500.0 / 3},
        // Half a MiB/s rounds up, less than half down.
        {{0, 0, 0}, {1'000'000'000, 3 * kMiB / 2, 1}, 2, 1e9},
        {{0, 0, 0}, {1'000'000'000, 3 * kMiB / 2 - 1000, 1}, 1, 1e9},
        // The idle point moves nothing.
        {{0, 0, 0}, {250'000'000, 0, 1'600'000}, 0, 156.25},
        // A terabyte in a second does not overflow.
        {{0, 0, 0}, {1'000'000'000, kMiB * kMiB, 10}, kMiB, 1e8},
    };
    for (const Case& c : cases) {
        const std::optional<PointFigures> figures = point_figures(c.start, c.end);
        ASSERT_TRUE(figures.has_value());
        EXPECT_EQ(figures->bandwidth_mib_s, c.bandwidth_mib_s) << c.end.ns;
        EXPECT_DOUBLE_EQ(figures->latency_ns, c.latency_ns) << c.end.ns;
    }
}

TEST(PointFigures, NoneForAnEmptyWindowOrOneWithoutALoad) {
    EXPECT_FALSE(point_figures({100, 0, 5}, {100, 64, 9}).has_value());
    EXPECT_FALSE(point_figures({100, 0, 5}, {90, 64, 9}).has_value());
    EXPECT_FALSE(point_figures({0, 0, 5}, {250'000'000, 64, 5}).has_value());
}

// A window without a load of the latency thread is taken again as a disturbed one; a
// point whose every try has none has no figures, and the run fails with that message.
TEST(PointRetakes, AWindowWithoutALoadIsTakenAgainLikeADisturbedOne) {
    using Window = std::optional<PointFigures>;
    const Window none;
    const Window clean = PointFigures{100, 90.0, 0.99};
    const Window disturbed = PointFigures{100, 150.0, 0.40};
    const Window uncounted = PointFigures{100, 95.0};  // a system that keeps no run time
    struct Case {
        const char* name;
        std::vector<Window> tries;
        std::size_t tries_made;
        Window kept;
    };
    const Case cases[] = {
        {"no load, then a clean window", {none, clean}, 2, clean},
        {"no load, then a window of no count", {none, uncounted}, 2, uncounted},
        {"no load, then a disturbed window, then no load", {none, disturbed, none, none}, 4, disturbed},
        {"a disturbed window is not given up for no load", {disturbed, none, none, none}, 4, disturbed},
        {"never a load", {none, none, none, none}, 4, none},
    };
    for (const Case& c : cases) {
        std::size_t made = 0;
        const Window kept = measure_until_clean([&] { return c.tries.at(made++); }, point_run_share);
        EXPECT_EQ(made, c.tries_made) << c.name;
        ASSERT_EQ(kept.has_value(), c.kept.has_value()) << c.name;
        if (kept) {
            EXPECT_EQ(kept->latency_ns, c.kept->latency_ns) << c.name;
        }
    }
}

TEST(PointRow, HasTheHeadersFieldsAWholeBandwidthTwoDecimalsAShareRoundedDownAndADisturbedMark) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    print_point_header(out);
    print_point_row(out, 1000, 14, {87'654, 181.006}, 1.0);
    print_point_row(out, 0, 0, {0, 95.5}, 4095.0 / 4096);
    print_point_row(out, 10, 14, {20'000, 123.0, 0.97}, 19.0 / 20);
    print_point_row(out, 0, 0, {0, 512.25, 0.5}, 0.0);
    std::rewind(out);
    char text[256] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    std::string lines(text, length);
    // A binary read keeps the text-mode line end, which on Windows is CR LF.
    for (std::size_t at; (at = lines.find("\r\n")) != std::string::npos;) lines.erase(at, 1);
    EXPECT_EQ(lines, "delay,load_threads,bandwidth_mib_s,latency_ns,pages_on_node\n1000,14,87654,181.01,1.000\n"
                     "0,0,0,95.50,0.999\n10,14,20000,123.00,0.950\n0,0,0,512.25,0.000,disturbed,0.50\n");
}
