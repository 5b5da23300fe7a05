// Warming up and timing a walk of the random chain, as Cascane and Meridel measure a
// load's latency.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// The warm-up: one lap of the chain, or this many loads of a longer lap. Building the
// chain has just written every line, so whatever fits in the caches is there already;
// past the last-level cache a whole lap would only cost seconds.
constexpr std::uint64_t kMostWarmUpLoads = std::uint64_t{1} << 18;

// How long the timed walk should last, and the least a trial walk must last for its
// pace to set the timed walk's length.
constexpr std::int64_t kTimedWalkNs = 60'000'000;
constexpr std::int64_t kLeastTrialNs = 10'000'000;

// The loads for a walk of about kTimedWalkNs at the pace of a trial walk that made
// `trial_loads` in `trial_ns`: whole passes, one at least.
std::uint64_t timed_load_count(std::uint64_t trial_loads, std::int64_t trial_ns);

struct TimedWalk {
    double ns_per_load;
    std::optional<double> run_share;  // of the timed walk's wall time, by the walking thread
};

// One walk of a chain: it goes on from where the walk before it stopped for at least
// `loads` loads and returns how many it made.
using ChainWalk = std::function<std::uint64_t(std::uint64_t loads)>;

// Times `walk` over a chain of `line_count` lines: the warm-up, trial walks until one
// shows the pace, then a timed walk, again while the walking thread ran less than its
// share of the walk's time (disturbed_window.h); the time per load is the timed walk's
// over the loads it made.
TimedWalk time_walk(std::uint64_t line_count, const ChainWalk& walk);

// Walks the chain of `line_count` lines from `start`: the warm-up, trial walks until one
// shows the pace, then a timed walk, again while the walking thread ran less than its
// share of the walk's time (disturbed_window.h).
TimedWalk time_chain_walk(const void* start, std::uint64_t line_count);
