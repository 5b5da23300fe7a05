/*
 * Reads the calling thread's CPU time and the monotonic clock as nanosecond counts, giving no
 * reading if either clock call fails.
 */
#include <time.h>

#include "platform.h"

std::optional<ThreadRunReading> read_thread_run() {
    timespec ran{}, passed{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ran) != 0 || clock_gettime(CLOCK_MONOTONIC, &passed) != 0) {
        return std::nullopt;
    }
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    return ThreadRunReading{ran.tv_sec * kNsPerSecond + ran.tv_nsec, passed.tv_sec * kNsPerSecond + passed.tv_nsec};
}
