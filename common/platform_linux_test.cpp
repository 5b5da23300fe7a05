#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform.h"

namespace {

cpu_set_t affinity_of_calling_thread() {
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    sched_getaffinity(0, sizeof affinity, &affinity);
    return affinity;
}

}  // namespace

// As on Windows, a new thread does not inherit the processor its creator pinned itself
// to: a partner whose own pin fails must not end up sharing that one processor.
TEST(PlatformLinux, StartedThreadBeginsOnTheProcessesStartAffinity) {
    const cpu_set_t before = affinity_of_calling_thread();
    if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs two processors to tell the affinities apart";
    pin_current_thread(1);
    static cpu_set_t seen;
    JoinableThread* thread = start_joinable_thread([](void*) { seen = affinity_of_calling_thread(); }, nullptr);
    ASSERT_NE(thread, nullptr);
    join_thread(thread);
    sched_setaffinity(0, sizeof before, &before);
    EXPECT_TRUE(CPU_EQUAL(&seen, &before));
}

// Torvane starts one worker per processor its process may run on, and the measuring
// tool's worker sweep rests on that: the count is the affinity's, not the machine's.
TEST(PlatformLinux, LogicalProcessorCountIsTheAffinitys) {
    const cpu_set_t before = affinity_of_calling_thread();
    std::vector<int> allowed;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
        if (CPU_ISSET(processor, &before)) allowed.push_back(processor);
    }
    if (allowed.size() < 2) GTEST_SKIP() << "needs two processors to restrict the affinity to fewer";
    for (const std::size_t count : {std::size_t{1}, allowed.size() - 1}) {
        cpu_set_t restricted;
        CPU_ZERO(&restricted);
        for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &restricted);
        ASSERT_EQ(sched_setaffinity(0, sizeof restricted, &restricted), 0);
        const std::int32_t counted = logical_processor_count();
        sched_setaffinity(0, sizeof before, &before);
        EXPECT_EQ(counted, static_cast<std::int32_t>(count));
    }
    EXPECT_EQ(logical_processor_count(), static_cast<std::int32_t>(allowed.size()));
}
