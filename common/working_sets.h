// Which working sets a sweep measures.
#pragma once

#include <cstdint>
#include <vector>

// `from` × 2^(i / steps_per_octave) for i = 0, 1, ... up to `to`, and `to` itself,
// each rounded down to whole 64-byte lines (one at least), ascending, without repeats.
// `from` must not lie above `to`.
std::vector<std::uint64_t> working_set_sizes(std::uint64_t from, std::uint64_t to, std::int32_t steps_per_octave);

// The default largest working set: 1 GiB, or 8 times the machine's total L3 where that
// is larger, so that the last sets lie far past every cache; at most half the memory
// available (when known), so that the sweep never pushes the machine into swapping.
std::uint64_t default_largest_bytes(std::uint64_t total_l3_bytes, std::uint64_t available_bytes);
