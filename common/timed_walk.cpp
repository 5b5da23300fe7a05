#include "timed_walk.h"

#include <algorithm>

#include "clock.h"
#include "disturbed_window.h"
#include "random_chain.h"

namespace {

constexpr std::uint64_t kFirstTrialLoads = 4096;

// Where each walk ends goes here, so that no walk's loads can be dropped as unused.
const void* volatile walk_end = nullptr;

}  // namespace

std::uint64_t timed_load_count(std::uint64_t trial_loads, std::int64_t trial_ns) {
    const double loads = static_cast<double>(trial_loads) * static_cast<double>(kTimedWalkNs) /
                         static_cast<double>(std::max<std::int64_t>(trial_ns, 1));
    return chase_load_count(std::max<std::uint64_t>(static_cast<std::uint64_t>(loads), 1));
}

TimedWalk time_walk(std::uint64_t line_count, const ChainWalk& walk) {
    walk(std::min(line_count, kMostWarmUpLoads));

    // Trial walks, each twice as long as the last, until one lasts long enough to
    // show the pace; they go on from where the warm-up stopped.
    std::uint64_t trial_loads = kFirstTrialLoads;
    std::int64_t trial_ns = 0;
    for (;;) {
        const std::int64_t trial_start = now_ns();
        const std::uint64_t made = walk(trial_loads);
        trial_ns = now_ns() - trial_start;
        if (trial_ns >= kLeastTrialNs) {
            trial_loads = made;
            break;
        }
        trial_loads *= 2;
    }

    const std::uint64_t loads = timed_load_count(trial_loads, trial_ns);
    return measure_until_clean(
        [&] {
            const std::optional<ThreadRunReading> run_before = read_thread_run();
            const std::int64_t timed_start = now_ns();
            const std::uint64_t made = walk(loads);
            const std::int64_t elapsed_ns = now_ns() - timed_start;
            return TimedWalk{static_cast<double>(elapsed_ns) / static_cast<double>(made),
                             run_share(run_before, read_thread_run())};
        },
        [](const TimedWalk& timed) { return timed.run_share; });
}

TimedWalk time_chain_walk(const void* start, std::uint64_t line_count) {
    const void* line = start;
    const TimedWalk walk = time_walk(line_count, [&line](std::uint64_t loads) {
        line = chase(line, loads);
        return chase_load_count(loads);
    });
    walk_end = line;
    return walk;
}
