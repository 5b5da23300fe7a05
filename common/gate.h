// The signal that hands work between two threads: a driver and its workers, a
// measuring thread and its load threads.
#pragma once

#include <condition_variable>
#include <mutex>

// A one-shot signal with one signalling and one waiting thread. A signal given
// before the wait is latched in `flag`, so the wait then returns at once.
struct Gate {
    std::condition_variable condition;
    std::mutex mutex;
    bool flag = false;
};

void gate_signal(Gate& gate);
void gate_wait(Gate& gate);
