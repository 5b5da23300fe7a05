// The delay a load thread spins between two lines, its calibration, and the default
// sweep of delays from full load to near idle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "spin_delay.h"

// Nanoseconds per turn of spin_delay on the calling thread, the least of a few timings.
double measure_ns_per_delay_count();

// The delay spun between two lines at the last point of the default sweep: a load
// thread then asks for a line every microsecond, about a hundredth of what one thread
// streams at full load. Eight halvings below it come to a few ns a line, under the
// time a line takes when every thread streams at once, where the load turns from
// full to less.
constexpr double kNearIdleLineNs = 1'000;
constexpr std::int32_t kSweepHalvings = 8;
// Zero and each halving of the near-idle count, at most.
constexpr std::size_t kMostSweepDelays = kSweepHalvings + 2;

// 0, then the near-idle count halved kSweepHalvings times and doubled back up,
// ascending, without repeats or a second zero, at most kMostDelay.
std::vector<std::int32_t> default_delay_sweep(double ns_per_count);
