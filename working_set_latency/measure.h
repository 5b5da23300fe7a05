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

// Whether the scratch array that laying a chain over `bytes` needs can be had now; it
// is given back at once. The largest set's is tried before the sweep, so that a run
// short of memory fails before its first row rather than after a part of the curve.
bool chain_scratch_available(std::uint64_t bytes);

// Lays the chain over the first `bytes` of `region`, warms it up, and returns the
// nanoseconds per load of a timed walk; empty when the chain cannot be built.
std::optional<double> measure_working_set(void* region, std::uint64_t bytes);
