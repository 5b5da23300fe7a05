#include "measure.h"

#include <algorithm>
#include <cstdlib>

#include "clock.h"
#include "random_chain.h"

namespace {

constexpr std::uint64_t kFirstTrialLoads = 4096;

// Where each walk ends goes here, so that no walk's loads can be dropped as unused.
const void* volatile walk_end = nullptr;

// The trial scratch array passes through here, so that the compiler cannot drop the
// allocation as unused.
void* volatile trial_scratch = nullptr;

}  // namespace

std::uint64_t timed_load_count(std::uint64_t trial_loads, std::int64_t trial_ns) {
    const double loads = static_cast<double>(trial_loads) * static_cast<double>(kTimedWalkNs) /
                         static_cast<double>(std::max<std::int64_t>(trial_ns, 1));
    return chase_load_count(std::max<std::uint64_t>(static_cast<std::uint64_t>(loads), 1));
}

bool chain_scratch_available(std::uint64_t bytes) {
    trial_scratch = std::malloc(chain_scratch_bytes(bytes));
    const bool had = trial_scratch != nullptr;
    std::free(trial_scratch);
    trial_scratch = nullptr;
    return had;
}

std::optional<double> measure_working_set(void* region, std::uint64_t bytes) {
    const void* line = build_random_chain(region, bytes);
    if (line == nullptr) return std::nullopt;
    line = chase(line, std::min(bytes / kChainLineBytes, kMostWarmUpLoads));

    // Trial walks, each twice as long as the last, until one lasts long enough to
    // show the pace; they go on from where the warm-up stopped.
    std::uint64_t trial_loads = kFirstTrialLoads;
    std::int64_t trial_ns = 0;
    for (;;) {
        const std::int64_t start = now_ns();
        line = chase(line, trial_loads);
        trial_ns = now_ns() - start;
        if (trial_ns >= kLeastTrialNs) break;
        trial_loads *= 2;
    }

    const std::uint64_t loads = timed_load_count(trial_loads, trial_ns);
    const std::int64_t start = now_ns();
    line = chase(line, loads);
    const std::int64_t elapsed_ns = now_ns() - start;
    walk_end = line;
    return static_cast<double>(elapsed_ns) / static_cast<double>(loads);
}
