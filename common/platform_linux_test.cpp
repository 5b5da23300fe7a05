#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"

namespace {

cpu_set_t affinity_of_calling_thread() {
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    sched_getaffinity(0, sizeof affinity, &affinity);
    return affinity;
}

// The VmFlags line of the mapping that holds `address` in /proc/self/smaps; empty when
// there is none.
std::string vm_flags_of(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-') inside = start <= at && at < end;
        if (inside && line.starts_with("VmFlags:")) return line;
    }
    return {};
}

}  // namespace

// As on Windows, a new thread does not inherit the processor its creator pinned itself
// to: a partner whose own pin fails must not end up sharing that one processor.
TEST(PlatformLinux, StartedThreadBeginsOnTheProcessesStartAffinity) {
    const cpu_set_t before = affinity_of_calling_thread();
    if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs two processors to tell the affinities apart";
    ASSERT_TRUE(pin_current_thread_to(0));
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

// With transparent huge pages set to "always", one first touch would fault in a 2 MiB
// page and home it for every counter in it: the counter pages must be small pages.
TEST(PlatformLinux, UntouchedPagesAreNeverHugePages) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    }
    const void* pages = allocate_untouched_pages(std::size_t{8} << 20);
    ASSERT_NE(pages, nullptr);
    std::istringstream flags(vm_flags_of(pages));
    bool no_huge_pages = false;
    for (std::string flag; flags >> flag;) no_huge_pages = no_huge_pages || flag == "nh";
    EXPECT_TRUE(no_huge_pages) << vm_flags_of(pages);
}
