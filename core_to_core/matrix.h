// The hand-off matrix: every pair of the chosen logical processors, timed with
// Pellicot's protocol on a counter of the pair's own, sampled and summarised.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

struct ProcessorPair {
    std::int32_t first;
    std::int32_t second;
};

// Every unordered pair of `processors` (ascending, distinct) once, the lower first, in
// order of the first, then the second.
std::vector<ProcessorPair> pair_schedule(const std::vector<std::int32_t>& processors);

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

// Times `samples` runs of `hand_offs` hand-offs between a thread pinned to the pair's
// first processor (the main side, which writes the lines first) and one pinned to its
// second; nothing when a thread cannot be started. A pin that fails leaves its thread
// on the processors the process started with.
std::optional<PairTicks> measure_pair(ProcessorPair pair, PairLines lines, SampleSettings settings);

struct PairSummary {
    double median_ns;
    double minimum_ns;
};

// Nanoseconds per one-way hand-off: the median and the least of the samples.
PairSummary summarise_pair(std::vector<std::uint64_t> samples, std::int32_t hand_offs, double ticks_per_ns);

// The CSV contract: a header line, then one row per pair.
void print_matrix_header(std::ostream& out);
void print_matrix_row(std::ostream& out, ProcessorPair pair, std::int32_t first_l3_group,
                      std::int32_t second_l3_group, PairSummary summary, bool pinned);
