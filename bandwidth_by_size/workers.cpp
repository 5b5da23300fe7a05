#include "workers.h"

#include <algorithm>

#include "clock.h"
#include "disturbed_window.h"
#include "mix_kernels.h"
#include "line_kernels.h"
#include "x86.h"

namespace {

// The workers that have made their untimed pass; the last to arrive starts them all.
// Workers spin on it rather than sleep, so that every one starts within the time a
// changed line takes to reach it, not a wake-up's.
alignas(64) std::atomic<std::uint64_t> arrived;
std::uint64_t worker_count;

void worker_main(void* argument) {
    WorkerSlot& slot = *static_cast<WorkerSlot*>(argument);
    slot.pinned = pin_current_thread_to(slot.processor);
    // Allocated and written here, by the pinned worker, so that its pages lie on its node.
    slot.buffer = allocate_pages(slot.buffer_bytes, PageKind::small);
    // Every line written with a pattern, not left as zeros.
    if (slot.buffer.pages != nullptr) store_line_pairs(slot.buffer.pages, slot.buffer_bytes / (2 * kLineBytes));
    gate_signal(slot.done_gate);
    if (slot.buffer.pages == nullptr) return;
    for (;;) {
        gate_wait(slot.start_gate);
        run_passes(slot.mix, slot.buffer.pages, slot.set_bytes, 1);
        memory_fence();
        // Read before the workers start together, so that the read (a system call on
        // Linux) does not stagger their starts; the wait it adds is spun, and counts
        // as run.
        const std::optional<ThreadRunReading> run_at_start = read_thread_run();
        arrived.fetch_add(1, std::memory_order_acq_rel);
        while (arrived.load(std::memory_order_acquire) < worker_count) {
        }
        slot.start_ns = now_ns();
        run_passes(slot.mix, slot.buffer.pages, slot.set_bytes, slot.passes);
        // The non-temporal stores reach memory inside the window.
        memory_fence();
        slot.end_ns = now_ns();
        slot.run_share = run_share(run_at_start, read_thread_run());
        gate_signal(slot.done_gate);
    }
}

}  // namespace

bool start_workers(std::span<WorkerSlot> workers) {
    for (WorkerSlot& slot : workers) {
        if (!start_thread(worker_main, &slot)) return false;
    }
    for (WorkerSlot& slot : workers) gate_wait(slot.done_gate);
    return true;
}

PointRun run_point(std::span<WorkerSlot> workers, Mix mix, std::uint64_t set_bytes, std::uint64_t passes) {
    worker_count = workers.size();
    arrived.store(0, std::memory_order_relaxed);
    for (WorkerSlot& slot : workers) {
        slot.mix = mix;
        slot.set_bytes = set_bytes;
        slot.passes = passes;
        gate_signal(slot.start_gate);
    }
    for (WorkerSlot& slot : workers) gate_wait(slot.done_gate);
    return point_run_of(workers, passes);
}

PointRun point_run_of(std::span<const WorkerSlot> workers, std::uint64_t passes) {
    std::int64_t first_start = workers.front().start_ns;
    std::int64_t last_end = workers.front().end_ns;
    PointRun run{passes, 0, std::nullopt, workers.front().processor};
    for (const WorkerSlot& slot : workers) {
        first_start = std::min(first_start, slot.start_ns);
        last_end = std::max(last_end, slot.end_ns);
        if (slot.run_share && (!run.least_share || *slot.run_share < *run.least_share)) {
            run.least_share = slot.run_share;
            run.least_share_processor = slot.processor;
        }
    }
    run.elapsed_ns = last_end - first_start;
    return run;
}

double point_mib_s(std::uint64_t bytes_per_pass, std::uint64_t workers, const PointRun& run) {
    const double bytes = static_cast<double>(bytes_per_pass) * static_cast<double>(run.passes) * static_cast<double>(workers);
    return bytes / (static_cast<double>(run.elapsed_ns) / 1e9) / static_cast<double>(std::uint64_t{1} << 20);
}

std::uint64_t passes_for_window(std::uint64_t moved, std::int64_t elapsed_ns, std::uint64_t bytes_per_round,
                                std::int64_t window_ns, std::uint64_t least) {
    if (bytes_per_round == 0) return least;
    // In whole numbers, rounded up: a tenth more than the window at the rate before. A
    // run shorter than the clock's step still says the rate is high.
    using Wide = unsigned __int128;
    const Wide wanted_bytes = Wide{moved} * 11 * static_cast<std::uint64_t>(std::max<std::int64_t>(window_ns, 0));
    const Wide per_pass = Wide{bytes_per_round} * 10 * static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed_ns, 1));
    const Wide wanted = (wanted_bytes + per_pass - 1) / per_pass;
    constexpr std::uint64_t kMostPasses = std::uint64_t{1} << 50;
    return std::max<std::uint64_t>(least, static_cast<std::uint64_t>(std::min<Wide>(wanted, kMostPasses)));
}
