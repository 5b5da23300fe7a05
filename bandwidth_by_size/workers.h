// Ravelin's workers, each pinned to its processor with a buffer of its own, and the
// run of one point: every worker warms its set, all start together, each makes the
// same number of whole passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "gate.h"
#include "mixes.h"
#include "platform.h"

// The job fields are written before start_gate is signalled, the results before
// done_gate is; `pinned` and `buffer` before its first signal.
struct WorkerSlot {
    std::int32_t processor;
    std::uint64_t buffer_bytes;
    PageAllocation buffer;
    bool pinned;
    Mix mix;
    std::uint64_t set_bytes;
    std::uint64_t passes;
    std::int64_t start_ns;
    std::int64_t end_ns;
    std::optional<double> run_share;  // of its window, by the worker's thread
    Gate start_gate;
    Gate done_gate;
};

// Starts each slot's thread, which pins itself, then allocates and writes its buffer,
// and waits until every one has; false when the system refuses a thread.
bool start_workers(std::span<WorkerSlot> workers);

// One run of a point: the passes each worker made, the wall time in ns from the first
// worker's start to the last one's end, and the least share of its window that a
// worker's thread ran (empty where the system keeps no count), with that worker's
// processor.
struct PointRun {
    std::uint64_t passes;
    std::int64_t elapsed_ns;
    std::optional<double> least_share;
    std::int32_t least_share_processor;
};

// Every worker makes `passes` passes of `mix` over the first `set_bytes` of its buffer
// after one untimed pass.
PointRun run_point(std::span<WorkerSlot> workers, Mix mix, std::uint64_t set_bytes, std::uint64_t passes);

// The run of `passes` passes that the workers' slots report: its window from the first
// worker's start to the last one's end, and its least share.
PointRun point_run_of(std::span<const WorkerSlot> workers, std::uint64_t passes);

// The point's bandwidth in MiB/s (2^20 bytes a second): what every one of `workers`
// moved in the run's passes of `bytes_per_pass`, over its window.
double point_mib_s(std::uint64_t bytes_per_pass, std::uint64_t workers, const PointRun& run);

// The passes each worker makes in the next run of a point: enough for `window_ns` at
// the rate of the run before (`moved` bytes of all workers in `elapsed_ns`), scaled up
// a little so that the window is not missed, and at least `least`.
std::uint64_t passes_for_window(std::uint64_t moved, std::int64_t elapsed_ns, std::uint64_t bytes_per_round,
                                std::int64_t window_ns, std::uint64_t least);
