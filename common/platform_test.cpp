#include "platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "clock.h"

TEST(Platform, StartedThreadRunsRoutineWithItsArgument) {
    static std::atomic<void*> seen{nullptr};
    int marker = 0;
    ASSERT_TRUE(start_thread([](void* argument) { seen.store(argument); }, &marker));
    while (seen.load() == nullptr) sleep_ms(1);
    EXPECT_EQ(seen.load(), &marker);

    // A joinable thread has run to its end once join_thread returns.
    static std::atomic<void*> joined_seen{nullptr};
    JoinableThread* thread = start_joinable_thread(
        [](void* argument) { sleep_ms(20); joined_seen.store(argument); }, &marker);
    ASSERT_NE(thread, nullptr);
    join_thread(thread);
    EXPECT_EQ(joined_seen.load(), &marker);
}

TEST(Platform, SleepLastsAtLeastItsDuration) {
    const std::int64_t before = now_ns();
    sleep_ms(20);
    EXPECT_GE(now_ns() - before, 20'000'000 - 1'000'000);  // allow the counter's own granularity
}
