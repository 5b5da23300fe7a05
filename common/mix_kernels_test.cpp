#include "mix_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>

#include "line_kernels.h"
#include "mixes.h"

namespace {

constexpr std::uint64_t kWordsPerLine = kLineBytes / 8;
constexpr std::uint64_t kLines = 13;  // divides into no mix's arrays or groups

struct alignas(64) Set {
    std::uint64_t words[kLines * kWordsPerLine];
};

std::unique_ptr<Set> set_counting_from(std::uint64_t first) {
    auto set = std::make_unique<Set>();
    for (std::uint64_t k = 0; k < std::size(set->words); ++k) set->words[k] = first + k;
    return set;
}

bool line_holds_original(const Set& set, std::uint64_t line, std::uint64_t first) {
    for (std::uint64_t k = line * kWordsPerLine; k < (line + 1) * kWordsPerLine; ++k) {
        if (set.words[k] != first + k) return false;
    }
    return true;
}

}  // namespace

// Each mix stores exactly the lines that bytes_per_pass counts as stored, and leaves the
// lines past its last whole array or group as they were: what is counted is what moves.
TEST(MixKernels, EachMixStoresTheLinesItCountsAndNoOthers) {
    constexpr std::uint64_t kFirst = 1000;
    struct Case {
        Mix mix;
        // Whether line `i` of the 13 is stored.
        bool (*stored)(std::uint64_t line);
    };
    const Case cases[] = {
        {Mix::Read, [](std::uint64_t) { return false; }},
        {Mix::Write, [](std::uint64_t line) { return line < 12; }},
        {Mix::NonTemporalWrite, [](std::uint64_t) { return true; }},
        {Mix::Copy, [](std::uint64_t line) { return line >= 6 && line < 12; }},
        {Mix::Triad, [](std::uint64_t line) { return line < 4; }},
        {Mix::ThreeToOne, [](std::uint64_t line) { return line < 12 && line % 4 == 3; }},
        {Mix::TwoToOne, [](std::uint64_t line) { return line < 12 && line % 3 == 2; }},
        {Mix::OneToOne, [](std::uint64_t line) { return line < 12 && line % 2 == 1; }},
    };
    for (const Case& c : cases) {
        auto set = set_counting_from(kFirst);
        run_passes(c.mix, set->words, kLines * kLineBytes, 1);
        for (std::uint64_t line = 0; line < kLines; ++line) {
            EXPECT_NE(line_holds_original(*set, line, kFirst), c.stored(line)) << mix_name(c.mix) << " line " << line;
        }
    }
}

TEST(MixKernels, CopyAndTriadComputeFromTheirSources) {
    auto source = set_counting_from(7);
    auto destination = set_counting_from(0);
    copy_line_pairs(source->words, destination->words, 3);
    EXPECT_EQ(std::memcmp(source->words, destination->words, 6 * kLineBytes), 0);
    EXPECT_TRUE(line_holds_original(*destination, 6, 0));

    alignas(64) double a[40] = {};
    alignas(64) double b[40];
    alignas(64) double c[40];
    for (int i = 0; i < 40; ++i) {
        a[i] = -1;
        b[i] = i;
        c[i] = 100 + i;
    }
    triad_line_pairs(a, b, c, 0.5, 2);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(a[i], i < 32 ? i + 0.5 * (100 + i) : -1) << i;
}

// A pass of copy or triad over a set of 13 lines reads each of its source arrays: copy
// the first six lines into the next six, the triad a (lines 0-3) from b (4-7) and c
// (8-11). A triad that read one source twice would still store what it counts.
TEST(MixKernels, APassOfCopyOrTriadReadsEachOfItsSourceArrays) {
    constexpr std::uint64_t kDoublesPerLine = kLineBytes / sizeof(double);
    alignas(64) double set[kLines * kDoublesPerLine];
    for (std::uint64_t i = 0; i < std::size(set); ++i) set[i] = static_cast<double>(i);
    run_passes(Mix::Triad, set, kLines * kLineBytes, 1);
    const std::uint64_t array = 4 * kDoublesPerLine;
    for (std::uint64_t i = 0; i < array; ++i) {
        EXPECT_EQ(set[i], static_cast<double>(array + i) + 3.0 * static_cast<double>(2 * array + i)) << i;
    }

    for (std::uint64_t i = 0; i < std::size(set); ++i) set[i] = static_cast<double>(i);
    run_passes(Mix::Copy, set, kLines * kLineBytes, 1);
    const std::uint64_t copied = 6 * kDoublesPerLine;
    for (std::uint64_t i = 0; i < copied; ++i) EXPECT_EQ(set[copied + i], static_cast<double>(i)) << i;
}

// Meridel's streams run a pass a stretch of units at a time, between counts: the
// stretches, of any lengths, must move what one whole pass moves, copy from its first
// half into its second and the triad over its thirds, and leave the rest alone.
TEST(MixKernels, APassRunInStretchesMovesWhatAWholePassMoves) {
    constexpr std::uint64_t kSetLines = 61;  // divides into no mix's units
    struct alignas(64) Words {
        std::uint64_t words[kSetLines * kWordsPerLine];
    };
    for (std::int32_t m = 0; m <= static_cast<std::int32_t>(Mix::OneToOne); ++m) {
        const Mix mix = static_cast<Mix>(m);
        auto whole = std::make_unique<Words>();
        auto stretched = std::make_unique<Words>();
        for (std::uint64_t k = 0; k < std::size(whole->words); ++k) whole->words[k] = stretched->words[k] = k;
        run_passes(mix, whole->words, sizeof(Words), 1);
        const std::uint64_t units = units_per_pass(mix, sizeof(Words));
        EXPECT_EQ(units * unit_bytes(mix), bytes_per_pass(mix, sizeof(Words))) << mix_name(mix);
        for (std::uint64_t first = 0, length = 1; first < units; first += length, length = length % 3 + 1) {
            run_units(mix, stretched->words, sizeof(Words), first, std::min(length, units - first));
        }
        EXPECT_EQ(std::memcmp(whole->words, stretched->words, sizeof(Words)), 0) << mix_name(mix);
    }
}
