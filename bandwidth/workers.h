// The worker threads of the bandwidth test and the gates that keep each of them in
// lock-step with the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "gate.h"

enum class TestKind : std::int32_t { Read = 0, Write = 1 };

constexpr std::uint64_t kPassCount = 50;
constexpr std::size_t kSlotCount = 128;

// What the driver hands one worker and what the worker hands back. The gates order
// every access: job fields are written before start_gate is signalled, results
// before done_gate is.
struct WorkerSlot {
    bool started;
    TestKind kind;
    void* slice_start;
    std::uint64_t slice_bytes;
    std::uint64_t pass_count;
    std::uint64_t patterns[kPassCount];
    std::uint64_t timings_us[kPassCount];
    bool verdict;
    // Where the worker pins itself before its first job; an unpinned worker runs
    // wherever the system puts it. pin_refused tells the driver that the pin failed.
    bool pinned;
    std::int32_t processor;
    bool pin_refused;
    Gate start_gate;
    Gate verify_gate;
    Gate done_gate;
};

// One slot per worker. The table is never freed: the workers stay blocked on their
// gates until the process ends.
extern std::span<WorkerSlot> worker_slots;

// Builds kSlotCount slots, or one per worker where the machine has more logical
// processors, so that every one of them still streams.
void build_worker_slots(std::uint64_t worker_count);

// The start routine of worker `slot_index` (passed as the pointer-sized argument);
// it never returns.
void worker_main(void* slot_index);
