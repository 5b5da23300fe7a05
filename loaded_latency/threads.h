// The load threads and the latency thread, each pinned to its processor, and the run of
// one point: all threads started together, their totals read at both ends of a window.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "arguments.h"
#include "platform.h"
#include "points.h"
#include "gate.h"
#include "numa_memory.h"

// Each load thread streams its slice in steps of this many bytes (of each half, for
// copy) and adds them to its total after every step.
constexpr std::uint64_t kStepBytes = 4096;

// The job fields are written before start_gate is signalled; `pinned` before the first
// signal of done_gate. The running total sits on a line of its own, so that the main
// thread's reads of it do not take away the line that the job's fields are read from.
struct LoadSlot {
    std::int32_t processor;
    unsigned char* slice_start;
    std::uint64_t slice_bytes;  // a whole number of steps, and of two steps for copy
    Traffic traffic;
    std::int32_t delay;
    bool pinned;
    Gate start_gate;
    Gate done_gate;
    alignas(64) std::atomic<std::uint64_t> bytes_moved;
};

// The latency thread allocates its region and lays the chain over it itself, so that
// its pages are placed near its processor, or bound to `memory_node` where one is
// given, and chases it during every point. `region`
// is set before the first signal of done_gate; its pages are nullptr when the system
// refused them. `refill_loads` is what the chase makes before the idle point's window
// opens: as many loads as the last-level cache holds lines, which the load threads of
// the points before have filled with theirs. `window_run_share` is the share of each
// point's window that the thread ran, set before done_gate is signalled at its end.
struct LatencySlot {
    std::int32_t processor;
    std::uint64_t region_bytes;
    std::uint64_t refill_loads;
    PageKind pages_asked;
    std::uint64_t tlb_locality;
    std::optional<std::int32_t> memory_node;
    NodeAllocation region;
    std::optional<double> window_run_share;
    const void* position;
    bool pinned;
    Gate start_gate;
    Gate done_gate;
    alignas(64) std::atomic<std::uint64_t> loads;
};

// A slice of an equal share of `region_bytes`, rounded down to a whole number of steps
// (two steps for copy, whose source and destination are the slice's two halves).
std::uint64_t load_slice_bytes(std::uint64_t region_bytes, std::uint64_t thread_count, Traffic traffic);

// One step of a load thread's loop: the kernel of `traffic` over kStepBytes of `source`,
// copying them to `destination` for copy.
void stream_step(Traffic traffic, unsigned char* source, unsigned char* destination, std::uint64_t delay);

// The bytes a load thread adds to its total per step.
std::uint64_t bytes_per_step(Traffic traffic);

// Starts the thread of each slot and waits until every one has pinned itself and
// touched its memory; false when the system refuses a thread.
bool start_load_threads(std::span<LoadSlot> slots);
bool start_latency_thread(LatencySlot& slot);

// Runs one point with the load threads of `loads` (none for the idle point) at `delay`:
// releases every thread, lets them settle (the idle point until the chase has made its
// refill loads), counts over `point_ms` and stops them. The figures carry the share of
// the window that the latency thread ran.
std::optional<PointFigures> run_point(std::span<LoadSlot> loads, LatencySlot& latency, std::int32_t delay,
                                      std::int32_t point_ms);
