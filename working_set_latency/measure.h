// One working set's latency: the chain laid over it, walked and timed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "owner_walk.h"
#include "timed_walk.h"

// Whether the scratch array that laying a chain over `bytes` needs can be had now; it
// is given back at once. The largest set's is tried before the sweep, so that a run
// short of memory fails before its first row rather than after a part of the curve.
bool chain_scratch_available(std::uint64_t bytes);

// Lays the chain over the first `bytes` of `region` in windows of `tlb_locality` bytes,
// warms it up and times a walk, again while the walk's thread ran less than its share
// of the walk's time (disturbed_window.h); empty when the chain cannot be built.
std::optional<TimedWalk> measure_working_set(void* region, std::uint64_t bytes, std::uint64_t tlb_locality);

// The same with `chains` walks from starts spread around the chain's lap, walked in turn
// (chains_walk.h); one chain is measure_working_set's walk.
std::optional<TimedWalk> measure_chains_working_set(void* region, std::uint64_t bytes, std::uint64_t tlb_locality,
                                                    std::size_t chains);

// The chain over one line of each 128-byte pair of the set (build_random_pair_chain), each
// timed lap after `owner` has read or written the whole set (owner_walk.h): no load finds
// its line brought in with the other line of its pair. Empty when the set holds no whole
// pair, or as measure_working_set.
std::optional<TimedWalk> measure_owned_working_set(void* region, std::uint64_t bytes, std::uint64_t tlb_locality,
                                                   Owner owner);
