#include "platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "clock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace {

// The processors the system itself says the calling thread may run on, each as a
// number of its own (Linux's number; on Windows, the groups' processors one after
// another, as the programs number them).
std::vector<std::int64_t> native_affinity_of_calling_thread() {
    std::vector<std::int64_t> processors;
#ifdef _WIN32
    GROUP_AFFINITY affinity{};
    if (!GetThreadGroupAffinity(GetCurrentThread(), &affinity)) return processors;
    std::int64_t first_of_group = 0;
    for (WORD group = 0; group < affinity.Group; ++group) first_of_group += GetActiveProcessorCount(group);
    for (int bit = 0; bit < 64; ++bit) {
        if (affinity.Mask >> bit & 1) processors.push_back(first_of_group + bit);
    }
#else
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    if (sched_getaffinity(0, sizeof affinity, &affinity) != 0) return processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &affinity)) processors.push_back(cpu);
    }
#endif
    return processors;
}

}  // namespace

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

// What the system holds after each pin: the one processor asked for, and a different
// one for each.
TEST(Platform, APinConfinesTheThreadToTheOneProcessorItNames) {
    static std::vector<UsableProcessor> usable;
    usable = usable_processors();
    ASSERT_FALSE(usable.empty());
    // On a thread of its own, which ends pinned, so that no other test runs where it was left.
    static std::vector<std::vector<std::int64_t>> by_number;
    JoinableThread* thread = start_joinable_thread(
        [](void*) {
            for (std::size_t i = 0; i < usable.size(); ++i) {
                const std::int32_t number = usable[i].number;
                by_number.push_back(pin_current_thread_to(number) ? native_affinity_of_calling_thread()
                                                                  : std::vector<std::int64_t>{});
            }
        },
        nullptr);
    ASSERT_NE(thread, nullptr);
    join_thread(thread);
    ASSERT_EQ(by_number.size(), usable.size());
    std::set<std::int64_t> seen;
    for (std::size_t i = 0; i < usable.size(); ++i) {
        ASSERT_EQ(by_number[i].size(), 1u) << "processor " << usable[i].number;
        EXPECT_TRUE(seen.insert(by_number[i][0]).second) << "processor " << usable[i].number << " pinned where another was";
#ifdef _WIN32
        EXPECT_EQ(by_number[i][0], usable[i].number);
#endif
    }
}
