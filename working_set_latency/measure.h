// One working set's latency: the chain laid over it, walked and timed.
#pragma once

#include <cstdint>
#include <optional>

#include "timed_walk.h"

// Lays the chain over the first `bytes` of `region` in windows of `tlb_locality` bytes,
// warms it up and times a walk, again while the walk's thread ran less than its share
// of the walk's time (disturbed_window.h); empty when the chain cannot be built.
std::optional<TimedWalk> measure_working_set(void* region, std::uint64_t bytes, std::uint64_t tlb_locality);
