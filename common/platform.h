// The operating-system services the three programs call, under one set of names.
// platform_windows.cpp maps them onto the Win32 services the programs were designed
// for; platform_linux.cpp provides the same contracts from Linux's own services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Raises the process to the high priority class where the user may; a refusal is
// ignored and the run goes on at the normal priority. Call it before starting threads:
// on Linux they inherit the raised priority from the thread that creates them.
void raise_process_priority();

// The number of logical processors this process may run on.
std::int32_t logical_processor_count();

using ThreadRoutine = void (*)(void* argument);

// Every thread started here begins on the processors the process could run on when it
// started, whatever its creator has pinned itself to since.

// Starts a detached thread running `routine(argument)`; false when the system
// refuses to create it.
bool start_thread(ThreadRoutine routine, void* argument);

// A thread that its starter waits for.
struct JoinableThread;

// Starts a thread running `routine(argument)`; nullptr when the system refuses to
// create it. join_thread waits for its end and releases it.
JoinableThread* start_joinable_thread(ThreadRoutine routine, void* argument);
void join_thread(JoinableThread* thread);

// Why the calling thread's last refused start was refused, for a message such as
// "cannot start ...: not enough memory for the thread's 8 MiB stack".
std::string last_thread_refusal();

// A logical processor of the whole machine, past the 64 that a mask can name. The
// numbering is Windows' on every system: the threads of a core next to each other,
// then the cores of an L3 group, the L3 groups, NUMA nodes and packages in order, and
// on Windows processor groups one after another. With it goes the number of
// its L3 group counted from 0 in processor order (-1 when the system reports none).
struct UsableProcessor {
    std::int32_t number;
    std::int32_t l3_group;
};

// The processors this process could run on when it started, ascending.
std::vector<UsableProcessor> usable_processors();

// The entry of `processor` among `usable`; nullptr when the process may not run on it.
inline const UsableProcessor* find_usable(const std::vector<UsableProcessor>& usable, std::int32_t processor) {
    for (const UsableProcessor& entry : usable) {
        if (entry.number == processor) return &entry;
    }
    return nullptr;
}

// The processors, in usable_processors()' numbering, that a program running one thread
// per processor pins them to when the process may run in more than one Windows
// processor group; empty on one group (always on Linux), where logical_processor_count()
// threads run wherever the system puts them.
std::vector<std::int32_t> processors_to_spread_over();

// Restricts the calling thread to one processor of usable_processors()' numbering;
// false when the system refuses, which leaves the thread where it was.
bool pin_current_thread_to(std::int32_t processor);

bool standard_error_is_terminal();

// `bytes` of zeroed memory in fresh pages that no thread has touched yet, so that the
// first thread to write a page decides the NUMA node it lives on; nullptr when the
// system refuses. Never released.
void* allocate_untouched_pages(std::size_t bytes);

// The page size asked for and the one an allocation got.
enum class PageKind { small, huge };

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

struct PageAllocation {
    void* pages;        // nullptr when the system refuses the memory
    PageKind granted;   // huge only when every page of the allocation is one
    const char* means;  // how the pages were had, for the user: "MAP_HUGETLB", "small pages", ...
};

// `bytes` of zeroed memory with every page already written by the calling thread, so
// that the pages live on its NUMA node and their size is settled. Huge pages are
// asked for as 2 MiB pages (the size rounded up to whole ones) and, when the system
// grants none, small pages are handed out instead and said so. Never released.
PageAllocation allocate_pages(std::size_t bytes, PageKind kind);

// The sizes of every L3 cache of the whole machine, every processor group's, added up;
// 0 when the system reports none.
std::uint64_t machine_l3_bytes();

// The physical memory the system could hand out now without swapping; 0 when unknown.
std::uint64_t available_memory_bytes();

void sleep_ms(std::uint32_t milliseconds);

// A monotonic counter and its constant frequency in counts per second.
std::int64_t performance_counter();
std::int64_t performance_frequency();

// How long the calling thread has run on a processor and how much time has passed, in
// one unit of the system's: between two readings, the change of `ran` over the change
// of `passed` is the share of that time the thread ran. Empty where the system keeps no
// such count (Wine). Linux: the thread's CPU-time clock and the monotonic clock, in ns;
// Windows: the thread's cycle time and the time-stamp counter it is counted in.
struct ThreadRunReading {
    std::int64_t ran;
    std::int64_t passed;
};
std::optional<ThreadRunReading> read_thread_run();

// One entry of the logical-processor query's answer, laid out as Windows'
// SYSTEM_LOGICAL_PROCESSOR_INFORMATION on x86-64, its mask in the numbering of
// usable_processors (processor 0's processor group is its start). The cache fields
// mean something only for cache entries.
struct LogicalProcessorEntry {
    std::uint64_t processor_mask;
    std::uint32_t relationship;
    std::uint32_t gap;
    std::uint8_t cache_level;
    std::uint8_t cache_associativity;
    std::uint16_t cache_line_size;
    std::uint32_t cache_size;
    std::uint32_t cache_type;
    std::uint32_t reserved;
};
static_assert(sizeof(LogicalProcessorEntry) == 32);

constexpr std::uint32_t kRelationProcessorCore = 0;
constexpr std::uint32_t kRelationNumaNode = 1;
constexpr std::uint32_t kRelationCache = 2;
constexpr std::uint32_t kRelationProcessorPackage = 3;

constexpr std::uint32_t kCacheUnified = 0;
constexpr std::uint32_t kCacheInstruction = 1;
constexpr std::uint32_t kCacheData = 2;
constexpr std::uint32_t kCacheTrace = 3;

constexpr std::uint32_t kErrorInsufficientBuffer = 122;

// The system's logical-processor information query: fills `buffer` with whole
// entries and sets `length` to their total bytes. Nonzero on success; zero with
// last_error() kErrorInsufficientBuffer and `length` set to the bytes needed when the
// buffer is too short; zero with another error code when it cannot answer at all.
using LogicalProcessorQuery = int (*)(void* buffer, std::uint32_t* length);

// The query, found at run time; nullptr when the system lacks it.
LogicalProcessorQuery find_logical_processor_query();

// The calling thread's last error code: read it right after a failed query.
std::uint32_t last_error();
