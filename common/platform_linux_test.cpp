#include <gtest/gtest.h>
#include <sched.h>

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
