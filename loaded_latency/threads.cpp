#include "threads.h"

#include "delay.h"
#include "disturbed_window.h"
#include "line_kernels.h"
#include "page_touch.h"
#include "platform.h"
#include "random_chain.h"
#include "clock.h"
#include "x86.h"

namespace {

// Set by the main thread at the end of a point's window; every thread checks it after
// each step of its loop.
alignas(64) std::atomic<bool> point_over;
// Set by the main thread as the window opens: the latency thread then reads its run time.
alignas(64) std::atomic<bool> window_open;

// Time for every released thread to be running before the window opens.
constexpr std::uint32_t kSettleMs = 10;

// A chase this long takes tens of microseconds from memory, short beside any window.
constexpr std::uint64_t kLoadsPerStep = 256;

void stream_until_point_over(LoadSlot& slot) {
    const bool copy = slot.traffic == Traffic::Copy;
    unsigned char* const source = slot.slice_start;
    const std::uint64_t span = copy ? slot.slice_bytes / 2 : slot.slice_bytes;
    unsigned char* const destination = source + span;
    const std::uint64_t step_total = bytes_per_step(slot.traffic);
    const auto delay = static_cast<std::uint64_t>(slot.delay);
    std::uint64_t moved = slot.bytes_moved.load(std::memory_order_relaxed);
    std::uint64_t offset = 0;
    while (!point_over.load(std::memory_order_relaxed)) {
        stream_step(slot.traffic, source + offset, destination + offset, delay);
        offset += kStepBytes;
        if (offset == span) offset = 0;
        moved += step_total;
        slot.bytes_moved.store(moved, std::memory_order_relaxed);
    }
    // The non-temporal stores drain before the thread reports the point done.
    memory_fence();
}

void load_thread_main(void* argument) {
    LoadSlot& slot = *static_cast<LoadSlot*>(argument);
    slot.pinned = pin_current_thread_to(slot.processor);
    // The first touch, from the slice's own thread, places its pages.
    write_lines(slot.slice_start, slot.slice_bytes / kLineBytes, 0);
    memory_fence();
    gate_signal(slot.done_gate);
    for (;;) {
        gate_wait(slot.start_gate);
        stream_until_point_over(slot);
        gate_signal(slot.done_gate);
    }
}

NodeAllocation chain_region(const LatencySlot& slot) {
    if (slot.memory_node) return allocate_on_node(slot.region_bytes, *slot.memory_node, slot.pages_asked);
    const PageAllocation region = allocate_pages(slot.region_bytes, slot.pages_asked);
    return {region.pages, region.granted, region.granted == PageKind::huge ? kHugePageBytes : kSmallPageBytes,
            region.means};
}

void latency_thread_main(void* argument) {
    LatencySlot& slot = *static_cast<LatencySlot*>(argument);
    slot.pinned = pin_current_thread_to(slot.processor);
    slot.region = chain_region(slot);
    if (slot.region.pages != nullptr) {
        slot.position = build_random_chain(slot.region.pages, slot.region_bytes, kChainSeed, slot.tlb_locality);
    }
    gate_signal(slot.done_gate);
    for (;;) {
        gate_wait(slot.start_gate);
        const void* position = slot.position;
        std::uint64_t loads = slot.loads.load(std::memory_order_relaxed);
        // Read a step after the window opens and a step after it closes, beside steps of
        // tens of microseconds in windows of a quarter second.
        bool window_seen = false;
        std::optional<ThreadRunReading> run_at_open;
        while (!point_over.load(std::memory_order_relaxed)) {
            position = chase(position, kLoadsPerStep);
            loads += chase_load_count(kLoadsPerStep);
            slot.loads.store(loads, std::memory_order_relaxed);
            if (!window_seen && window_open.load(std::memory_order_relaxed)) {
                window_seen = true;
                run_at_open = read_thread_run();
            }
        }
        slot.window_run_share = run_share(run_at_open, read_thread_run());
        slot.position = position;
        gate_signal(slot.done_gate);
    }
}

WindowReading read_window(std::span<LoadSlot> loads, const LatencySlot& latency) {
    WindowReading reading{now_ns(), 0, latency.loads.load(std::memory_order_relaxed)};
    for (const LoadSlot& slot : loads) reading.bytes_moved += slot.bytes_moved.load(std::memory_order_relaxed);
    return reading;
}

}  // namespace

std::uint64_t load_slice_bytes(std::uint64_t region_bytes, std::uint64_t thread_count, Traffic traffic) {
    const std::uint64_t unit = traffic == Traffic::Copy ? 2 * kStepBytes : kStepBytes;
    return region_bytes / thread_count / unit * unit;
}

void stream_step(Traffic traffic, unsigned char* source, unsigned char* destination, std::uint64_t delay) {
    const std::uint64_t step_lines = kStepBytes / kLineBytes;
    switch (traffic) {
        case Traffic::Read: read_lines(source, step_lines, delay); break;
        case Traffic::Write: write_lines(source, step_lines, delay); break;
        case Traffic::Copy: copy_lines(source, destination, step_lines, delay); break;
    }
}

std::uint64_t bytes_per_step(Traffic traffic) {
    // A copied line is read once and written once: both count as moved.
    return traffic == Traffic::Copy ? 2 * kStepBytes : kStepBytes;
}

bool start_load_threads(std::span<LoadSlot> slots) {
    for (LoadSlot& slot : slots) {
        if (!start_thread(load_thread_main, &slot)) return false;
    }
    for (LoadSlot& slot : slots) gate_wait(slot.done_gate);
    return true;
}

bool start_latency_thread(LatencySlot& slot) {
    if (!start_thread(latency_thread_main, &slot)) return false;
    gate_wait(slot.done_gate);
    return true;
}

std::optional<PointFigures> run_point(std::span<LoadSlot> loads, LatencySlot& latency, std::int32_t delay,
                                      std::int32_t point_ms) {
    point_over.store(false, std::memory_order_relaxed);
    window_open.store(false, std::memory_order_relaxed);
    for (LoadSlot& slot : loads) {
        slot.delay = delay;
        gate_signal(slot.start_gate);
    }
    gate_signal(latency.start_gate);
    sleep_ms(kSettleMs);
    // Alone, the chase first takes the last-level cache back from the load threads'
    // lines: until then more of its loads go to memory than in an unloaded walk.
    if (loads.empty()) {
        const std::uint64_t refilled = latency.loads.load(std::memory_order_relaxed) + latency.refill_loads;
        while (latency.loads.load(std::memory_order_relaxed) < refilled) sleep_ms(1);
    }
    window_open.store(true, std::memory_order_relaxed);
    const WindowReading start = read_window(loads, latency);
    sleep_ms(static_cast<std::uint32_t>(point_ms));
    const WindowReading end = read_window(loads, latency);
    point_over.store(true, std::memory_order_relaxed);
    for (LoadSlot& slot : loads) gate_wait(slot.done_gate);
    gate_wait(latency.done_gate);
    std::optional<PointFigures> figures = point_figures(start, end);
    if (figures) figures->latency_run_share = latency.window_run_share;
    return figures;
}
