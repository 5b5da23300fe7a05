#pragma once

#include <cstdint>

// Converts a performance-counter reading to nanoseconds. The split into whole
// seconds and remainder keeps the product inside 64 bits for any counter value
// a machine reaches in practice.
constexpr std::int64_t counter_to_ns(std::int64_t count, std::int64_t frequency) {
    return (count / frequency) * 1'000'000'000 + (count % frequency) * 1'000'000'000 / frequency;
}

// The monotonic clock in nanoseconds; an interval is the difference of two readings.
std::int64_t now_ns();
