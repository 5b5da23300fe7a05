/*
 * Builds the ascending list of sizes for a sweep and picks its default upper end. Sizes step
 * geometrically, are cut to whole lines and go into the list when they differ from the one before.
 */
#include "working_sets.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "random_chain.h"

namespace {

std::uint64_t whole_lines(std::uint64_t bytes) {
    return std::max<std::uint64_t>(bytes / kChainLineBytes, 1) * kChainLineBytes;
}

}  // namespace

std::vector<std::uint64_t> working_set_sizes(std::uint64_t from, std::uint64_t to, std::int32_t steps_per_octave) {
    std::vector<std::uint64_t> sizes;
    const std::uint64_t last = whole_lines(to);
    for (std::int32_t step = 0;; ++step) {
        const double exact = static_cast<double>(from) * std::exp2(static_cast<double>(step) / steps_per_octave);
        // The margin keeps a `to` on the grid from being lost to rounding in exp2.
        if (exact > static_cast<double>(to) * (1 + 1e-12)) break;
        // With `from` 64 and 8 steps per octave, step 1 gives 69.8, which cuts to 64 again and is
        // dropped.
        const std::uint64_t size = std::min(whole_lines(static_cast<std::uint64_t>(exact)), last);
        if (sizes.empty() || size != sizes.back()) sizes.push_back(size);
    }
    // `sizes` is not empty here: step 0 yields `from` itself, which passes the limit as long as
    // `from` <= `to`.
    if (sizes.back() != last) sizes.push_back(last);
    return sizes;
}

std::uint64_t default_largest_bytes(std::uint64_t total_l3_bytes, std::uint64_t available_bytes) {
    const std::uint64_t largest = std::max<std::uint64_t>(std::uint64_t{1} << 30, 8 * total_l3_bytes);
    return available_bytes == 0 ? largest : std::min(largest, available_bytes / 2);
}
