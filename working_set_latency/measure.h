// The latency of one working set: a random chain over its lines, walked by dependent loads.
#pragma once

#include <cstdint>
#include <optional>

// Lays the chain over the first `bytes` of `region`, warms it up, and returns the
// nanoseconds per load of a timed walk; empty when the chain cannot be built.
std::optional<double> measure_working_set(void* region, std::uint64_t bytes);
