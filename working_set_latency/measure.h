// The latency of one working set: a random chain over its lines, walked by dependent loads.
#pragma once

#include <cstdint>
#include <optional>

// The warm-up: one lap of the chain, or this many loads of a longer lap. Building the
// chain has just written every line, so whatever fits in the caches is there already;
// past the last-level cache a whole lap would only cost seconds.
constexpr std::uint64_t kMostWarmUpLoads = std::uint64_t{1} << 18;

// How long the timed walk of one working set should last, and the least a trial walk
// must last for its pace to set the timed walk's length.
constexpr std::int64_t kTimedWalkNs = 60'000'000;
constexpr std::int64_t kLeastTrialNs = 10'000'000;

// The loads for a walk of about kTimedWalkNs at the pace of a trial walk that made
// `trial_loads` in `trial_ns`: whole passes, one at least.
std::uint64_t timed_load_count(std::uint64_t trial_loads, std::int64_t trial_ns);

struct WorkingSetLatency {
    double ns_per_load;
    std::optional<double> run_share;  // of the timed walk's wall time, by the walking thread
};

// Lays the chain over the first `bytes` of `region` in windows of `tlb_locality` bytes,
// warms it up and times a walk, again while the walk's thread ran less than its share
// of the walk's time (disturbed_window.h); empty when the chain cannot be built.
std::optional<WorkingSetLatency> measure_working_set(void* region, std::uint64_t bytes, std::uint64_t tlb_locality);
