/*
 * Checks that an early signal is kept and that signals cross threads, each wait clearing its flag.
 */
#include "gate.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Gate, LatchesASignalGivenBeforeTheWait) {
    Gate gate;
    gate_signal(gate);
    gate_wait(gate);  // returns at once instead of blocking for ever
    EXPECT_FALSE(gate.flag);
}

TEST(Gate, WakesAThreadWaitingOnIt) {
    Gate request;
    Gate reply;
    std::thread waiter([&] {
        gate_wait(request);
        gate_signal(reply);
    });
    gate_signal(request);
    gate_wait(reply);
    // After the join, the waiter can no longer touch either flag.
    waiter.join();
    EXPECT_FALSE(request.flag);
    EXPECT_FALSE(reply.flag);
}
