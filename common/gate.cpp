/*
 * Latches a signal under the mutex; the wait that consumes it clears it for reuse.
 */
#include "gate.h"

void gate_signal(Gate& gate) {
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.flag = true;
    }
    gate.condition.notify_one();
}

void gate_wait(Gate& gate) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    while (!gate.flag) gate.condition.wait(lock);
    gate.flag = false;
}
