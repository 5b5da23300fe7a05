#include "platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "page_touch.h"
#include "processor_numbering.h"
#include "sysfs_topology.h"

namespace {

// Windows' high priority class sits well above normal; nice -10 is the nearest
// Linux equivalent that still leaves room for real-time work.
constexpr int kHighPriorityNice = -10;

struct ThreadStart {
    ThreadRoutine routine;
    void* argument;
};

void* run_thread_start(void* parameter) {
    const ThreadStart start = *static_cast<ThreadStart*>(parameter);
    delete static_cast<ThreadStart*>(parameter);
    start.routine(start.argument);
    return nullptr;
}

// A processor set sized at run time: the fixed cpu_set_t stops at 1024 processors and
// the kernel refuses to report an affinity into a set shorter than its own count.
struct ProcessorSet {
    std::size_t bytes;
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> cpus;
};

// An empty set that can hold processors 0 to `processors` - 1.
ProcessorSet empty_processor_set(int processors) {
    ProcessorSet set{CPU_ALLOC_SIZE(processors), {CPU_ALLOC(processors), [](cpu_set_t* cpus) { CPU_FREE(cpus); }}};
    if (set.cpus == nullptr) throw std::bad_alloc();
    CPU_ZERO_S(set.bytes, set.cpus.get());
    return set;
}

// The set of Linux processors `linux_numbers` (negative numbers name none).
ProcessorSet processor_set_of(const std::vector<int>& linux_numbers) {
    int highest = 0;
    for (const int number : linux_numbers) highest = std::max(highest, number);
    ProcessorSet set = empty_processor_set(highest + 1);
    for (const int number : linux_numbers) {
        if (number >= 0) CPU_SET_S(static_cast<std::size_t>(number), set.bytes, set.cpus.get());
    }
    return set;
}

bool has_processor(const ProcessorSet& set, int linux_number) {
    return linux_number >= 0 && CPU_ISSET_S(static_cast<std::size_t>(linux_number), set.bytes, set.cpus.get());
}

// The calling thread's affinity, in a set as long as the kernel needs (grown until it
// is accepted); empty when the kernel refuses for another reason.
ProcessorSet affinity_of_calling_thread() {
    constexpr int kMostProcessors = 1 << 22;
    for (int processors = CPU_SETSIZE;; processors *= 2) {
        ProcessorSet set = empty_processor_set(processors);
        if (sched_getaffinity(0, set.bytes, set.cpus.get()) == 0) return set;
        if (errno != EINVAL || processors >= kMostProcessors) return empty_processor_set(1);
    }
}

// Taken before main, when the only thread has not pinned itself yet. Windows starts
// every thread with the process's affinity; Linux would hand a new thread its
// creator's, so a partner that cannot pin itself would share the pinned creator's one
// processor and every hand-off would wait for the scheduler.
const ProcessorSet process_start_affinity = affinity_of_calling_thread();

thread_local std::string thread_refusal;

// Why pthread_create said `error`. It says EAGAIN both when the stack's memory cannot
// be mapped and when a limit on threads is reached: a mapping of the stack's size,
// tried at once, tells which.
std::string thread_refusal_of(int error, const pthread_attr_t& attributes) {
    if (error != EAGAIN) return std::strerror(error);
    std::size_t stack_bytes = 0;
    pthread_attr_getstacksize(&attributes, &stack_bytes);
    void* const trial = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (trial == MAP_FAILED) {
        return "not enough memory for the thread's " + std::to_string(stack_bytes >> 20) + " MiB stack";
    }
    munmap(trial, stack_bytes);
    return "the system's limit on threads is reached";
}

// A thread on the process's start affinity, detached or joinable; false when refused.
bool create_thread(ThreadRoutine routine, void* argument, bool detached, pthread_t& thread) {
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) {
        thread_refusal = std::strerror(error);
        return false;
    }
    pthread_attr_setaffinity_np(&attributes, process_start_affinity.bytes, process_start_affinity.cpus.get());
    pthread_attr_setdetachstate(&attributes, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    const int error = start == nullptr ? ENOMEM : pthread_create(&thread, &attributes, run_thread_start, start);
    if (error != 0) {
        thread_refusal = error == ENOMEM ? "not enough memory for the thread" : thread_refusal_of(error, attributes);
        delete start;
    }
    pthread_attr_destroy(&attributes);
    return error == 0;
}

constexpr const char* kSystemRoot = "/sys/devices/system";

// Every online processor in the programs' order, and the part of it that the query
// covers (processor 0's processor group); worked out once, so that every pin of a run
// uses the numbering its census saw.
struct MachineNumbering {
    std::vector<int> linux_numbers;
    std::vector<std::int32_t> l3_groups;
    std::vector<int> query_linux_numbers;
};

const MachineNumbering& machine_numbering() {
    static const MachineNumbering numbering = [] {
        const std::vector<ProcessorPlace> places = read_processor_places(kSystemRoot);
        MachineNumbering machine{linux_numbers_in_programs_order(places), {}, {}};
        machine.l3_groups = l3_group_numbers(places, machine.linux_numbers);
        machine.query_linux_numbers = first_processor_group(places, machine.linux_numbers);
        return machine;
    }();
    return numbering;
}

}  // namespace

struct JoinableThread {
    pthread_t thread;
};

void raise_process_priority() { setpriority(PRIO_PROCESS, 0, kHighPriorityNice); }

std::int32_t logical_processor_count() {
    const ProcessorSet allowed = affinity_of_calling_thread();
    return std::max(CPU_COUNT_S(allowed.bytes, allowed.cpus.get()), 1);
}

std::string last_thread_refusal() { return thread_refusal; }

bool start_thread(ThreadRoutine routine, void* argument) {
    pthread_t thread;
    return create_thread(routine, argument, true, thread);
}

JoinableThread* start_joinable_thread(ThreadRoutine routine, void* argument) {
    pthread_t thread;
    if (!create_thread(routine, argument, false, thread)) return nullptr;
    return new JoinableThread{thread};
}

void join_thread(JoinableThread* thread) {
    pthread_join(thread->thread, nullptr);
    delete thread;
}

std::vector<UsableProcessor> usable_processors() {
    const MachineNumbering& machine = machine_numbering();
    std::vector<UsableProcessor> usable;
    for (std::size_t logical = 0; logical < machine.linux_numbers.size(); ++logical) {
        const int number = machine.linux_numbers[logical];
        if (has_processor(process_start_affinity, number)) {
            usable.push_back({static_cast<std::int32_t>(logical), machine.l3_groups[logical]});
        }
    }
    return usable;
}

std::vector<std::int32_t> processors_to_spread_over() { return {}; }

bool pin_current_thread_to(std::int32_t processor) {
    const std::vector<int>& numbers = machine_numbering().linux_numbers;
    if (processor < 0 || static_cast<std::size_t>(processor) >= numbers.size()) return false;
    const ProcessorSet processors = processor_set_of({numbers[processor]});
    return pthread_setaffinity_np(pthread_self(), processors.bytes, processors.cpus.get()) == 0;
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void* allocate_untouched_pages(std::size_t bytes) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return nullptr;
    // With transparent huge pages set to "always", one first touch would fault in a
    // whole 2 MiB page for up to 512 first processors, homed wherever that one thread
    // runs. Small pages let each first touch home its own 4 KiB. A kernel without
    // transparent huge pages refuses the advice, and its pages are small anyway.
    madvise(pages, bytes, MADV_NOHUGEPAGE);
    return pages;
}

namespace {

void* map_anonymous(std::size_t bytes, int extra_flags) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

// The bytes of transparent huge pages in the mapping that holds `address`, from the
// kernel's own account of this process's mappings; 0 when it cannot be read.
std::uint64_t transparent_huge_bytes_at(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    std::string line;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char dash = 0;
        std::istringstream fields(line);
        // A mapping's first line starts "start-end ", both in hexadecimal.
        if (fields >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = start <= wanted && wanted < end;
            continue;
        }
        unsigned long long kib = 0;
        if (inside && std::sscanf(line.c_str(), "AnonHugePages: %llu kB", &kib) == 1) return kib * 1024;
    }
    return 0;
}

// Transparent huge pages: a mapping aligned to 2 MiB, marked for them and written
// at once, so that each first write is the kernel's chance to hand out a huge page.
PageAllocation allocate_transparent_huge_pages(std::size_t bytes) {
    const std::size_t rounded = round_up_to(bytes, kHugePageBytes);
    auto* const reserved = static_cast<std::byte*>(map_anonymous(rounded + kHugePageBytes, 0));
    if (reserved == nullptr) return {nullptr, PageKind::small, "no memory"};
    const std::size_t lead = round_up_to(reinterpret_cast<std::uintptr_t>(reserved), kHugePageBytes) -
                             reinterpret_cast<std::uintptr_t>(reserved);
    if (lead != 0) munmap(reserved, lead);
    if (lead != kHugePageBytes) munmap(reserved + lead + rounded, kHugePageBytes - lead);
    std::byte* const pages = reserved + lead;
    madvise(pages, rounded, MADV_HUGEPAGE);
    write_every_page(pages, rounded, kSmallPageBytes);
    if (transparent_huge_bytes_at(pages) >= rounded) return {pages, PageKind::huge, "transparent huge pages"};
    return {pages, PageKind::small, "small pages: the kernel granted no transparent huge pages"};
}

}  // namespace

PageAllocation allocate_pages(std::size_t bytes, PageKind kind) {
    if (kind == PageKind::huge) {
        // Reserved huge pages first: the kernel refuses the mapping when too few are set aside.
        void* const reserved = map_anonymous(round_up_to(bytes, kHugePageBytes), MAP_HUGETLB | MAP_POPULATE);
        if (reserved != nullptr) return {reserved, PageKind::huge, "MAP_HUGETLB"};
        return allocate_transparent_huge_pages(bytes);
    }
    void* const pages = map_anonymous(bytes, 0);
    if (pages == nullptr) return {nullptr, PageKind::small, "no memory"};
    // Where the kernel makes every mapping transparent huge pages, small ones must be asked for.
    madvise(pages, bytes, MADV_NOHUGEPAGE);
    write_every_page(pages, bytes, kSmallPageBytes);
    return {pages, PageKind::small, "small pages"};
}

std::uint64_t machine_l3_bytes() { return read_total_l3_bytes(kSystemRoot); }

std::uint64_t available_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) return kib * 1024;
    }
    return 0;
}

void sleep_ms(std::uint32_t milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1'000'000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

std::int64_t performance_counter() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t performance_frequency() { return 1'000'000'000; }

namespace {

// Windows' ERROR_FILE_NOT_FOUND: the kernel's topology description is not there.
constexpr std::uint32_t kErrorFileNotFound = 2;

thread_local std::uint32_t last_query_error = 0;

// Read afresh on every call, so that, as on Windows, a second call sees a processor
// brought online in between and asks for the larger buffer.
int query_sysfs_topology(void* buffer, std::uint32_t* length) {
    const std::vector<LogicalProcessorEntry> entries =
        read_sysfs_topology(kSystemRoot, machine_numbering().query_linux_numbers);
    if (entries.empty()) {
        last_query_error = kErrorFileNotFound;
        return 0;
    }
    const auto needed = static_cast<std::uint32_t>(entries.size() * sizeof(LogicalProcessorEntry));
    const bool fits = buffer != nullptr && *length >= needed;
    *length = needed;
    if (!fits) {
        last_query_error = kErrorInsufficientBuffer;
        return 0;
    }
    std::memcpy(buffer, entries.data(), needed);
    return 1;
}

}  // namespace

LogicalProcessorQuery find_logical_processor_query() { return query_sysfs_topology; }

std::uint32_t last_error() { return last_query_error; }
