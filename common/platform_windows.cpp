/*
 * Carries out the platform services with Win32 calls: threads, sleeping, memory pages, counters
 * and error codes. Both ways of starting a thread go through create_thread, which hands a
 * heap-allocated ThreadStart to run_thread_start and, on failure, leaves a reason that
 * last_thread_refusal returns. A detached start closes the handle at once, while a joinable one
 * keeps it until join_thread waits, closes it and frees the object. Page allocation tries large
 * pages only when asked for them and otherwise falls back to small ones, reporting which kind was
 * granted.
 */
#include "platform.h"

#include <io.h>
#include <windows.h>

#include <cstdio>
#include <new>
#include <string>

#include "lock_memory_privilege_windows.h"
#include "page_touch.h"

namespace {

struct ThreadStart {
    ThreadRoutine routine;
    void* argument;
};

DWORD WINAPI run_thread_start(LPVOID parameter) {
    // Copied out and freed before the routine runs, so the allocation is released even if the
    // routine never returns.
    const ThreadStart start = *static_cast<ThreadStart*>(parameter);
    delete static_cast<ThreadStart*>(parameter);
    start.routine(start.argument);
    return 0;
}

// One per thread, so a failed start is read back on the thread that attempted it. A later success
// does not clear it, so it means something only right after a failure.
thread_local std::string thread_refusal;

// A running thread's handle; nullptr when the system refuses to create it.
HANDLE create_thread(ThreadRoutine routine, void* argument) {
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    HANDLE thread = start == nullptr ? nullptr : CreateThread(nullptr, 0, run_thread_start, start, 0, nullptr);
    if (thread == nullptr) {
        // GetLastError is read before anything else can overwrite it. When the allocation failed
        // CreateThread was never called, so the code is supplied here.
        const DWORD error = start == nullptr ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
        const bool lacks_memory = error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
                                  error == ERROR_COMMITMENT_LIMIT;
        thread_refusal = lacks_memory ? "not enough memory for the thread's stack"
                                      : "system error " + std::to_string(error);
        // No thread exists to free it, so ownership is still here; deleting nullptr does nothing.
        delete start;
    }
    return thread;
}

}  // namespace

struct JoinableThread {
    HANDLE handle;
};

void raise_process_priority() { SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS); }

// GetSystemInfo counts the processors of the current processor group only, so the result can be
// smaller than the whole machine.
std::int32_t logical_processor_count() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::int32_t>(info.dwNumberOfProcessors);
}

std::string last_thread_refusal() { return thread_refusal; }

bool start_thread(ThreadRoutine routine, void* argument) {
    HANDLE thread = create_thread(routine, argument);
    if (thread == nullptr) return false;
    // Closing the handle does not stop the thread; it only gives up the means to wait for it.
    CloseHandle(thread);
    return true;
}

JoinableThread* start_joinable_thread(ThreadRoutine routine, void* argument) {
    HANDLE thread = create_thread(routine, argument);
    return thread == nullptr ? nullptr : new JoinableThread{thread};
}

// The pointer is dead after this call, so each thread may be joined only once.
void join_thread(JoinableThread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

void sleep_ms(std::uint32_t milliseconds) { Sleep(milliseconds); }

bool standard_error_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

void* allocate_untouched_pages(std::size_t bytes) {
    // Without MEM_LARGE_PAGES the pages are 4 KiB, and Windows places each one on the
    // NUMA node of the processor whose thread touches it first.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

PageAllocation allocate_pages(std::size_t bytes, PageKind kind) {
    if (kind == PageKind::huge) {
        // Zero means the processor has no large pages. Otherwise it is the unit the size must be a
        // multiple of, hence the rounding below.
        const std::size_t large_page_bytes = GetLargePageMinimum();
        if (large_page_bytes != 0 && enable_lock_memory_privilege()) {
            // Large pages are committed whole and already resident.
            void* const pages = VirtualAlloc(nullptr, round_up_to(bytes, large_page_bytes),
                                             MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE);
            if (pages != nullptr) return {pages, PageKind::huge, "MEM_LARGE_PAGES"};
        }
    }
    void* const pages = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (pages == nullptr) return {nullptr, PageKind::small, "no memory"};
    // Unlike allocate_untouched_pages, this does not leave the first touch to the caller.
    write_every_page(pages, bytes, kSmallPageBytes);
    return {pages, PageKind::small,
            kind == PageKind::huge ? "small pages: large pages or the lock-memory privilege refused" : "small pages"};
}

std::uint64_t available_memory_bytes() {
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is filled in first.
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
}

std::int64_t performance_counter() {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return count.QuadPart;
}

std::int64_t performance_frequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

LogicalProcessorQuery find_logical_processor_query() {
    // Looked up by name, never imported, so that the program still starts on a system
    // without it. The query's BOOL WINAPI (PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD)
    // has the same x64 calling convention as LogicalProcessorQuery.
    const FARPROC query = GetProcAddress(GetModuleHandleW(L"kernel32"), "GetLogicalProcessorInformation");
    // A failed lookup stays null through both casts, so the caller must test the result before
    // calling it.
    return reinterpret_cast<LogicalProcessorQuery>(reinterpret_cast<void (*)()>(query));
}

std::uint32_t last_error() { return GetLastError(); }
