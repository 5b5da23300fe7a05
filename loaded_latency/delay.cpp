/*
 * Times spin_delay on the calling thread and turns the cost of a turn into delays spaced by
 * halving.
 */
#include "delay.h"

#include <algorithm>
#include <cmath>

#include "arguments.h"
#include "clock.h"

double measure_ns_per_delay_count() {
    constexpr std::uint64_t kTurns = 4'000'000;
    double least = INFINITY;
    for (int timing = 0; timing < 5; ++timing) {
        const std::int64_t t0 = now_ns();
        spin_delay(kTurns);
        const std::int64_t t1 = now_ns();
        // An interruption can only lengthen a timing, so the least is nearest the loop's own cost.
        least = std::min(least, static_cast<double>(t1 - t0) / static_cast<double>(kTurns));
    }
    return least;
}

std::vector<std::int32_t> default_delay_sweep(double ns_per_count) {
    const double near_idle = std::min(std::round(kNearIdleLineNs / ns_per_count), double{kMostDelay});
    const auto top = static_cast<std::int32_t>(std::max(near_idle, 1.0));
    std::vector<std::int32_t> sweep = {0};
    for (std::int32_t halvings = kSweepHalvings; halvings >= 0; --halvings) {
        const std::int32_t delay = top >> halvings;
        // At 125 ns a turn, top is 8 and the first five shifts give 0, which is skipped.
        if (delay > sweep.back()) sweep.push_back(delay);
    }
    return sweep;
}
