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

TEST(Platform, ReportsAtLeastOneLogicalProcessor) { EXPECT_GE(logical_processor_count(), 1); }

// Each allocation says which pages it got; huge ones are whole 2 MiB pages, and
// either kind is zeroed memory that may be written.
TEST(Platform, PageAllocationsSayWhichPagesTheyGot) {
    const std::size_t bytes = 3 * kHugePageBytes + 4096;
    for (const PageKind asked : {PageKind::small, PageKind::huge}) {
        const PageAllocation allocation = allocate_pages(bytes, asked);
        ASSERT_NE(allocation.pages, nullptr);
        ASSERT_NE(allocation.means, nullptr);
        if (asked == PageKind::small) {
            EXPECT_EQ(allocation.granted, PageKind::small);
        }
        if (allocation.granted == PageKind::huge) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(allocation.pages) % kHugePageBytes, 0u);
        }
        auto* const bytes_of = static_cast<unsigned char*>(allocation.pages);
        for (std::size_t at = 0; at < bytes; at += 4096) ASSERT_EQ(bytes_of[at], 0) << at;
        bytes_of[bytes - 1] = 1;
    }
}

TEST(Platform, ReportsSomeAvailableMemory) { EXPECT_GT(available_memory_bytes(), std::uint64_t{1} << 20); }
