// The hand-off matrix: every pair of the chosen logical processors, timed with
// Pellicot's protocol on a counter of the pair's own, sampled and summarised.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "platform.h"

struct ProcessorPair {
    std::int32_t first;
    std::int32_t second;
    std::int32_t first_l3_group;
    std::int32_t second_l3_group;
};

// Every unordered pair of `processors` (ascending, distinct) once, the lower first, in
// order of the first, then the second.
std::vector<ProcessorPair> pair_schedule(const std::vector<UsableProcessor>& processors);

// The schedule's pairs (by index) in rounds whose pairs can be measured at the same
// time: no two pairs of a round share a processor or an L3 group, so that each has its
// caches and its part of the interconnect to itself, and a pair with a processor of no
// known L3 group (-1) has a round of its own. Each round begins with the first pair left.
std::vector<std::vector<std::size_t>> concurrent_rounds(const std::vector<ProcessorPair>& schedule);

// What one pair has to itself: the lines of its counter and of the partner's count of
// finished samples, in pages that the pair's first thread writes first.
struct PairLines {
    void* counter_line;
    void* samples_done_line;
};

// Untouched lines for every pair of `schedule`; the pairs of one first processor share
// pages with no other, so that each page is homed at its first processor's node.
// Empty when the memory cannot be had.
std::vector<PairLines> allocate_pair_lines(const std::vector<ProcessorPair>& schedule);

struct SampleSettings {
    std::int32_t hand_offs;  // one-way hand-offs per sample
    std::int32_t samples;    // timed samples per pair, after one untimed warm-up sample
};

struct PairTicks {
    std::vector<std::uint64_t> samples;  // time-stamp counter ticks per sample
    bool pinned;                          // both threads ran where they were pinned
};

// For each pair, at the same time: `samples` runs of `hand_offs` hand-offs between a
// thread pinned to the pair's first processor (the main side, which writes the lines
// first) and one pinned to its second; nothing for a pair whose threads cannot be
// started. A pin that fails leaves its thread on the processors the process started with.
std::vector<std::optional<PairTicks>> measure_pairs(const std::vector<ProcessorPair>& pairs,
                                                    const std::vector<PairLines>& lines, SampleSettings settings);

struct PairSummary {
    double median_ns;
    double minimum_ns;
};

// Nanoseconds per one-way hand-off: the median and the least of the samples.
PairSummary summarise_pair(std::vector<std::uint64_t> samples, std::int32_t hand_offs, double ticks_per_ns);

// The CSV contract: a header line, then one row per pair.
void print_matrix_header(std::ostream& out);
void print_matrix_row(std::ostream& out, ProcessorPair pair, PairSummary summary, bool pinned);
