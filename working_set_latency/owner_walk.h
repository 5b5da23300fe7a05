// A walk that times loads of lines another processor holds: before each timed lap a
// thread pinned to the owner reads (clean) or writes (modified) every line of the set,
// so that each load of the lap finds its line in the owner's cache.
#pragma once

#include <cstdint>
#include <optional>

#include "timed_walk.h"

enum class OwnerAccess { read, write };

struct Owner {
    std::int32_t processor;
    OwnerAccess access;
};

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
