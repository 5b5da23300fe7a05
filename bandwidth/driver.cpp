/*
 * Runs one bandwidth test: splits the buffer into equal slices, one per worker thread, and folds
 * the workers' timings and verdicts into one printed line. Control passes through each slot's
 * gates in the order start, done, verify, done. The slot table must be built and test_size set
 * before run_test is called.
 */
#include "driver.h"

#include <cstddef>
#include <cstdlib>

#include "platform.h"

std::uint64_t test_size;

std::uint64_t slice_length(std::uint64_t size, std::uint64_t worker_count) {
    // Division binds tighter than the mask, so the share is rounded down: 2^30 bytes over 12
    // workers give 89478485, masked to 89478464. worker_count must not be zero.
    return size / worker_count & ~std::uint64_t{63};
}

std::uint64_t rate_mib_per_s(std::uint64_t total_us, std::uint64_t timing_count,
                             std::uint64_t size) {
    const std::uint64_t average_us = total_us / timing_count;
    // A pass of a 1 GiB test takes far more than a microsecond; only a tiny test
    // region can average zero, and it counts as one microsecond instead of dividing by 0.
    return (size >> 20) * 1'000'000 / (average_us == 0 ? 1 : average_us);
}

void print_result_line(std::FILE* out, std::uint64_t rate, bool all_ok) {
    std::fprintf(out, "%zd%s\n", static_cast<std::ptrdiff_t>(rate), all_ok ? "" : " FAILED");
}

namespace {

bool start_missing_workers(std::uint64_t worker_count) {
    for (std::uint64_t i = 0; i < worker_count; ++i) {
        WorkerSlot& slot = worker_slots[i];
        // A running worker keeps its patterns from call to call. A Read test relies on that, since
        // its verdict compares memory with the last pattern the preceding Write left there.
        if (slot.started) continue;
        for (std::uint64_t& pattern : slot.patterns) {
            pattern = static_cast<std::uint64_t>(std::int64_t{std::rand()});
        }
        if (!start_thread(worker_main, reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)))) {
            std::fprintf(stderr, "Torvane: cannot start the worker thread for logical processor %llu: %s\n",
                         static_cast<unsigned long long>(i), last_thread_refusal().c_str());
            return false;
        }
        slot.started = true;
    }
    return true;
}

}  // namespace

bool run_test(unsigned char* buffer, std::uint64_t worker_count, TestKind kind) {
    if (!start_missing_workers(worker_count)) return false;
    const std::span<WorkerSlot> slots = worker_slots.first(worker_count);

    const std::uint64_t slice = slice_length(test_size, worker_count);
    for (std::uint64_t i = 0; i < worker_count; ++i) {
        WorkerSlot& slot = slots[i];
        slot.kind = kind;
        slot.verdict = false;
        slot.pass_count = kPassCount;
        slot.slice_start = buffer + i * slice;
        slot.slice_bytes = slice;
    }
    // All gates open before the first wait, so the workers stream at the same time; signalling and
    // waiting slot by slot would run them one after another.
    for (WorkerSlot& slot : slots) gate_signal(slot.start_gate);
    for (WorkerSlot& slot : slots) gate_wait(slot.done_gate);
    // Checking starts only after every worker has finished its timed passes, so its reads do not
    // compete with passes still being timed.
    for (WorkerSlot& slot : slots) gate_signal(slot.verify_gate);
    for (WorkerSlot& slot : slots) gate_wait(slot.done_gate);

    for (const WorkerSlot& slot : slots) {
        if (slot.pin_refused) {
            std::fprintf(stderr, "Torvane: the system refused to pin a worker thread to logical processor %d\n",
                         static_cast<int>(slot.processor));
            return false;
        }
    }

    std::uint64_t total_us = 0;
    bool all_ok = true;
    for (const WorkerSlot& slot : slots) {
        for (const std::uint64_t timing : slot.timings_us) total_us += timing;
        all_ok = all_ok && slot.verdict;
    }
    print_result_line(stdout, rate_mib_per_s(total_us, worker_count * kPassCount, test_size), all_ok);
    return true;
}
