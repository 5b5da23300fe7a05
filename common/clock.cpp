/*
 * Reads the platform's performance counter and scales it to nanoseconds.
 */
#include "clock.h"

#include "platform.h"

std::int64_t now_ns() {
    const std::int64_t frequency = performance_frequency();
    const std::int64_t count = performance_counter();
    return counter_to_ns(count, frequency);
}
