/*
 * Holds the slot table and the endless loop in which each worker waits for a job, streams over its
 * slice and reports back through its gates.
 */
#include "workers.h"

#include <algorithm>

#include "kernels.h"
#include "platform.h"

std::span<WorkerSlot> worker_slots;

void build_worker_slots(std::uint64_t worker_count) {
    const std::size_t count = std::max<std::size_t>(kSlotCount, worker_count);
    // The value-initialisation zeroes the slots, so run_test sees none of them as started.
    worker_slots = {new WorkerSlot[count](), count};
}

void worker_main(void* slot_index) {
    WorkerSlot& slot = worker_slots[reinterpret_cast<std::uintptr_t>(slot_index)];
    // A refused pin does not end the thread: run_test still waits on its gates and reads
    // pin_refused afterwards.
    if (slot.pinned) slot.pin_refused = !pin_current_thread_to(slot.processor);
    for (;;) {
        gate_wait(slot.start_gate);
        if (slot.kind == TestKind::Read) {
            slot.verdict = read_kernel(slot.slice_start, slot.slice_bytes, slot.patterns,
                                       slot.timings_us, slot.pass_count);
        } else {
            write_kernel(slot.slice_start, slot.slice_bytes, slot.patterns, slot.timings_us,
                         slot.pass_count);
        }
        gate_signal(slot.done_gate);

        gate_wait(slot.verify_gate);
        if (slot.kind == TestKind::Write) {
            slot.verdict = verify_slice(slot.slice_start, slot.slice_bytes,
                                        slot.patterns[slot.pass_count - 1]);
        }
        gate_signal(slot.done_gate);
    }
}
