// For tests of the measured loops: fresh pages that no access can reach without being
// seen. Each starts inaccessible; the first load from a page and the first store to it
// each fault once, are noted, and the page is opened just far enough for the access
// to go on. Only what the processor itself does counts: a loop whose loads the
// compiler dropped leaves its pages unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#endif

constexpr std::size_t kWatchedPageBytes = 4096;

struct PageAccesses {
    std::vector<bool> loaded;
    std::vector<bool> stored;
};

namespace watched_pages_detail {

constexpr std::size_t kMostPages = 64;

inline unsigned char* first = nullptr;
inline std::size_t count = 0;
inline volatile bool loaded[kMostPages];
inline volatile bool stored[kMostPages];

// Notes the access and opens the page for it; false for an address not watched.
inline bool note(const void* address, bool store) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const auto start = reinterpret_cast<std::uintptr_t>(first);
    if (first == nullptr || at < start || at >= start + count * kWatchedPageBytes) return false;
    const std::size_t page = (at - start) / kWatchedPageBytes;
    (store ? stored : loaded)[page] = true;
    unsigned char* const page_start = first + page * kWatchedPageBytes;
#ifdef _WIN32
    DWORD before = 0;
    return VirtualProtect(page_start, kWatchedPageBytes, store ? PAGE_READWRITE : PAGE_READONLY, &before) != 0;
#else
    return mprotect(page_start, kWatchedPageBytes, store ? PROT_READ | PROT_WRITE : PROT_READ) == 0;
#endif
}

#ifdef _WIN32
inline LONG CALLBACK on_fault(EXCEPTION_POINTERS* fault) {
    const EXCEPTION_RECORD& record = *fault->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const bool store = record.ExceptionInformation[0] == 1;
    return note(reinterpret_cast<const void*>(record.ExceptionInformation[1]), store) ? EXCEPTION_CONTINUE_EXECUTION
                                                                                      : EXCEPTION_CONTINUE_SEARCH;
}
#else
inline void on_fault(int signal, siginfo_t* info, void* context) {
    // Bit 1 of the page-fault error code: the access was a write.
    const auto& registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    if (note(info->si_addr, (registers[REG_ERR] & 2) != 0)) return;
    // Any other fault is a real one: the default action, when the access is retried.
    ::signal(signal, SIG_DFL);
}
#endif

}  // namespace watched_pages_detail

// `pages` fresh watched pages (at most 64), the accesses of any watched before forgotten;
// nullptr when the system refuses them.
inline unsigned char* watched_pages(std::size_t pages) {
    namespace detail = watched_pages_detail;
    if (pages > detail::kMostPages) return nullptr;
    static const bool watching = [] {
#ifdef _WIN32
        return AddVectoredExceptionHandler(1, detail::on_fault) != nullptr;
#else
        struct sigaction action {};
        action.sa_sigaction = detail::on_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGSEGV, &action, nullptr) == 0;
#endif
    }();
    if (!watching) return nullptr;
#ifdef _WIN32
    void* memory = VirtualAlloc(nullptr, pages * kWatchedPageBytes, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
#else
    void* memory = mmap(nullptr, pages * kWatchedPageBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) memory = nullptr;
#endif
    if (memory == nullptr) return nullptr;
    for (std::size_t page = 0; page < detail::kMostPages; ++page) {
        detail::loaded[page] = false;
        detail::stored[page] = false;
    }
    detail::first = static_cast<unsigned char*>(memory);
    detail::count = pages;
    return detail::first;
}

// Which of the watched pages have been loaded from and stored to so far.
inline PageAccesses watched_page_accesses() {
    namespace detail = watched_pages_detail;
    PageAccesses accesses;
    for (std::size_t page = 0; page < detail::count; ++page) {
        accesses.loaded.push_back(detail::loaded[page]);
        accesses.stored.push_back(detail::stored[page]);
    }
    return accesses;
}
