// A walk that times loads of lines another processor holds: before each timed lap a
// thread pinned to the owner reads (clean) or writes (modified) every line of the set,
// so that each load of the lap finds its line in the owner's cache. The chain takes one
// line of each aligned 128-byte pair (build_random_pair_chain), half the set's lines:
// over both, the walker's core would fetch a pair's other line with each miss, and
// about half the loads would find their line already near.
#pragma once

#include <cstdint>
#include <optional>

#include "random_chain.h"
#include "timed_walk.h"

enum class OwnerAccess { read, write };

struct Owner {
    std::int32_t processor;
    OwnerAccess access;
};

// The least set an owner is given: a pass of the walk's loads over pairs of its own, so
// that no lap loads a line twice, which would find it in the walker's own cache.
constexpr std::uint64_t kLeastOwnedSetBytes = kChaseLoadsPerPass * kLinePairBytes;

// How long the timed laps should last together, and the fewest of them.
constexpr std::int64_t kOwnedLapsNs = 20'000'000;
constexpr std::uint64_t kLeastOwnedLaps = 4;

// The laps after a trial lap of `trial_ns`: enough for kOwnedLapsNs, kLeastOwnedLaps at least.
std::uint64_t owned_lap_count(std::int64_t trial_ns);

// Lays nothing: walks the chain of `line_count` lines from `start`, which lies in the
// `bytes` from `region`, one lap after each of the owner's passes over the region; the
// nanoseconds per load of the timed laps alone, judged as time_chain_walk judges (the
// walking thread's share of the laps and the owner's passes between them). Empty when
// the owner's thread cannot be started.
std::optional<TimedWalk> time_owned_walk(void* region, std::uint64_t bytes, const void* start,
                                         std::uint64_t line_count, Owner owner);
