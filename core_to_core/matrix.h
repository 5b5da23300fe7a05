// The hand-off matrix: every pair of the chosen logical processors, timed with
// Pellicot's protocol on a counter of the pair's own, sampled and summarised.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "page_nodes.h"
#include "ping_pong.h"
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

// The bytes of whole pages that the lines of `schedule` take, laid as allocate_pair_lines
// lays them, and those lines laid over `memory` of that many bytes.
std::size_t pair_pages_bytes(const std::vector<ProcessorPair>& schedule);
std::vector<PairLines> lay_pair_lines(const std::vector<ProcessorPair>& schedule, unsigned char* memory);

struct SampleSettings {
    std::int32_t hand_offs;      // one-way hand-offs per sample
    std::int32_t least_samples;  // timed samples before the median may be judged known
    std::int32_t most_samples;   // timed samples at most, after one untimed warm-up sample
    std::int64_t time_limit_ns;  // a pair still running after this long is abandoned
    // The partner's side of each sample; another only where a test stands in for it.
    void (*play_partner)(std::atomic<std::int32_t>& counter) = play_partner_side;
};

// Timed samples of a pair by default: at least kDefaultLeastSamples, then until the median is
// known within kMedianTolerance, at most kDefaultMostSamples.
constexpr std::int32_t kDefaultLeastSamples = 20;
constexpr std::int32_t kDefaultMostSamples = 200;
constexpr double kMedianTolerance = 0.05;

// Time enough for a pair of `most_samples` (and the warm-up) that a partner thread the
// system never lets run cannot hold the matrix: 10 us a hand-off, a hundred times a
// slow one between packages, and five seconds to start and pin the threads on a busy
// machine.
std::int64_t pair_time_limit_ns(std::int32_t hand_offs, std::int32_t most_samples);

// Whether the median of `sorted` (ascending) is known well enough to stop: at least
// `least` samples, and the distribution-free 95% confidence interval of the median
// (order statistics n/2 -+ 0.98 sqrt(n)) within kMedianTolerance of it on either side.
bool median_is_settled(const std::vector<std::uint64_t>& sorted, std::int32_t least);

// A sample in which either thread ran less than its share of the sample's time
// (disturbed_window.h) is taken again, kMostWindowTries times in all at most; the
// try whose threads ran most is kept.
struct PairTicks {
    std::vector<std::uint64_t> samples;  // time-stamp counter ticks per timed sample, ascending
    std::optional<double> least_run_share;  // the least of the kept samples' shares, by either thread
    bool pinned;                          // both threads ran where they were pinned
    bool out_of_time;                     // abandoned at the time limit; `samples` is empty
};

// For each pair, at the same time: between `least_samples` and `most_samples` runs of
// `hand_offs` hand-offs between a thread pinned to the pair's first processor (the main
// side, which writes the lines first) and one pinned to its second; nothing for a pair
// whose threads cannot be started. A pin that fails leaves its thread on the processors
// the process started with.
std::vector<std::optional<PairTicks>> measure_pairs(const std::vector<ProcessorPair>& pairs,
                                                    const std::vector<PairLines>& lines, SampleSettings settings);

// The time-stamp counter's ticks per nanosecond, calibrated as Pellicot does on a thread
// pinned to `processor`; nothing when the thread cannot be started.
std::optional<double> calibrate_tsc_on(std::int32_t processor);

struct PairSummary {
    double median_ns;
    double minimum_ns;
    double p90_ns;
    double p99_ns;
};

// The sample of nearest rank to the `percent`th percentile of `sorted` (ascending, not
// empty): the one of 1-based rank ceil(percent / 100 * n).
std::uint64_t nearest_rank_percentile(const std::vector<std::uint64_t>& sorted, int percent);

// Nanoseconds per one-way hand-off the clock saw: the median, the least, and the 90th
// and 99th percentiles of the samples by nearest rank.
PairSummary summarise_pair(std::vector<std::uint64_t> samples, std::int32_t hand_offs, double ticks_per_ns);

// A pair's row: its summary, or nothing when it ran out of time; marked disturbed when
// a kept sample's threads ran less than their share of it. Under --home-node, the share
// of the pair's counter page on the home node after the pair (0 or 1: one page).
struct MatrixRow {
    std::optional<PairSummary> summary;
    bool pinned;
    std::optional<double> run_share = std::nullopt;
    std::optional<double> pages_on_node = std::nullopt;
};

// The rows of a schedule measured in any order, printed in schedule order: each one as
// soon as every earlier one is in. Only rows waiting for an earlier one are held.
struct RowsInOrder {
    std::vector<std::optional<MatrixRow>> waiting;  // by schedule index
    std::size_t printed = 0;
};

RowsInOrder rows_in_order(std::size_t pairs);

// Takes the row of schedule index `index` and prints every row that can now go out;
// returns how many did.
std::size_t print_rows_in_order(std::ostream& out, RowsInOrder& rows, const std::vector<ProcessorPair>& schedule,
                                std::size_t index, MatrixRow row);

// The CSV contract: a header line, then one row per pair; a pair that ran out of time
// has empty times (its median, least and percentiles), and a disturbed pair's row ends ",disturbed,S".
// Under --home-node the header and every row gain `pages_on_node` after the percentiles,
// before any disturbed end; without it they are as they were before that column.
void print_matrix_header(std::ostream& out, bool with_pages_on_node);
void print_matrix_row(std::ostream& out, ProcessorPair pair, const MatrixRow& row);
