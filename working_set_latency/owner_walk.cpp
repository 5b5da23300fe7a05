#include "owner_walk.h"

#include <algorithm>
#include <atomic>

#include "clock.h"
#include "disturbed_window.h"
#include "platform.h"
#include "random_chain.h"
#include "x86.h"

namespace {

// Whose turn it is: the owner's pass, the walker's lap, or the end.
enum Turn : int { kOwnersTurn, kWalkersTurn, kEnd };

struct OwnerRun {
    unsigned char* region;
    std::uint64_t bytes;
    Owner owner;
    std::atomic<int> turn{kWalkersTurn};
};

// Reads every line, or writes each line's first word with the value it holds, which
// keeps the chain as it is.
void pass_over(const OwnerRun& run) {
    if (run.owner.access == OwnerAccess::write) {
        for (std::uint64_t offset = 0; offset < run.bytes; offset += kChainLineBytes) {
            auto* word = reinterpret_cast<void* volatile*>(run.region + offset);
            *word = *word;
        }
        return;
    }
    // A line the walker still holds from its last lap would be shared with it: out of
    // every cache first, so that the read leaves it in the owner's alone.
    for (std::uint64_t offset = 0; offset < run.bytes; offset += kChainLineBytes) flush_line(run.region + offset);
    memory_fence();
    for (std::uint64_t offset = 0; offset < run.bytes; offset += kChainLineBytes) {
        static_cast<void>(*reinterpret_cast<void* const volatile*>(run.region + offset));
    }
}

void play_owner(void* parameter) {
    OwnerRun& run = *static_cast<OwnerRun*>(parameter);
    pin_current_thread_to(run.owner.processor);
    for (;;) {
        int turn = run.turn.load(std::memory_order_acquire);
        while (turn == kWalkersTurn) turn = run.turn.load(std::memory_order_acquire);
        if (turn == kEnd) return;
        pass_over(run);
        run.turn.store(kWalkersTurn, std::memory_order_release);
    }
}

// Where each walk ends goes here, so that no lap's loads can be dropped as unused.
const void* volatile walk_end = nullptr;

}  // namespace

std::uint64_t owned_lap_count(std::int64_t trial_ns) {
    const std::uint64_t laps = static_cast<std::uint64_t>(kOwnedLapsNs / std::max<std::int64_t>(trial_ns, 1));
    return std::max(laps, kLeastOwnedLaps);
}

std::optional<TimedWalk> time_owned_walk(void* region, std::uint64_t bytes, const void* start,
                                         std::uint64_t line_count, Owner owner) {
    OwnerRun run{static_cast<unsigned char*>(region), bytes, owner};
    JoinableThread* owner_thread = start_joinable_thread(play_owner, &run);
    if (owner_thread == nullptr) return std::nullopt;
    const void* line = start;
    // One lap after the owner's pass; its time, or nothing when it only warms up.
    const auto lap = [&] {
        run.turn.store(kOwnersTurn, std::memory_order_release);
        while (run.turn.load(std::memory_order_acquire) != kWalkersTurn) {
        }
        const std::int64_t lap_start = now_ns();
        line = chase(line, line_count);
        return now_ns() - lap_start;
    };
    lap();
    const std::uint64_t laps = owned_lap_count(lap());
    const std::uint64_t loads = chase_load_count(line_count);
    const TimedWalk walk = measure_until_clean(
        [&] {
            const std::optional<ThreadRunReading> run_before = read_thread_run();
            std::int64_t timed_ns = 0;
            for (std::uint64_t i = 0; i < laps; ++i) timed_ns += lap();
            return TimedWalk{static_cast<double>(timed_ns) / static_cast<double>(laps * loads),
                             run_share(run_before, read_thread_run())};
        },
        [](const TimedWalk& timed) { return timed.run_share; });
    run.turn.store(kEnd, std::memory_order_release);
    join_thread(owner_thread);
    walk_end = line;
    return walk;
}
