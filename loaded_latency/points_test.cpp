#include "points.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

TEST(PointRow, HasTheHeadersFieldsAWholeBandwidthAndTwoDecimalsAndADisturbedMark) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    print_point_header(out);
    print_point_row(out, 1000, 14, {87'654, 181.006});
    print_point_row(out, 0, 0, {0, 95.5});
    print_point_row(out, 10, 14, {20'000, 123.0, 0.97});
    print_point_row(out, 0, 0, {0, 512.25, 0.5});
    std::rewind(out);
    char text[256] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    std::string lines(text, length);
    // A binary read keeps the text-mode line end, which on Windows is CR LF.
    for (std::size_t at; (at = lines.find("\r\n")) != std::string::npos;) lines.erase(at, 1);
    EXPECT_EQ(lines, "delay,load_threads,bandwidth_mib_s,latency_ns\n1000,14,87654,181.01\n0,0,0,95.50\n"
                     "10,14,20000,123.00\n0,0,0,512.25,disturbed,0.50\n");
}
