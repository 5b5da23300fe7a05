#include "platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

}  // namespace

void raise_process_priority() { setpriority(PRIO_PROCESS, 0, kHighPriorityNice); }

std::int32_t logical_processor_count() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return CPU_COUNT(&allowed);
}

bool start_thread(ThreadRoutine routine, void* argument) {
    auto* start = new ThreadStart{routine, argument};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_thread_start, start) != 0) {
        delete start;
        return false;
    }
    pthread_detach(thread);
    return true;
}

void pin_current_thread(std::uint64_t mask) {
    cpu_set_t processors;
    CPU_ZERO(&processors);
    for (int processor = 0; processor < 64; ++processor) {
        if (mask >> processor & 1) CPU_SET(processor, &processors);
    }
    pthread_setaffinity_np(pthread_self(), sizeof processors, &processors);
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
    const std::vector<LogicalProcessorEntry> entries = read_sysfs_topology("/sys/devices/system");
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
