// Torvane: the machine's aggregate memory bandwidth, one worker per logical
// processor streaming over one shared 1 GiB buffer; prints the Write and the Read rate.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "driver.h"
#include "platform.h"
#include "program_output.h"
#include "workers.h"
#include "x86.h"

namespace {

constexpr std::uint64_t kTestSize = std::uint64_t{1} << 30;
constexpr std::size_t kBufferAlignment = 64;

// Allocated once and never freed. Every word is written here, before any worker
// exists, so that no timed pass meets a page for the first time.
unsigned char* allocate_filled_buffer(std::int64_t seed) {
    std::size_t space = test_size + kBufferAlignment;
    void* start = std::malloc(space);
    if (start == nullptr || std::align(kBufferAlignment, test_size, start, space) == nullptr) {
        return nullptr;
    }
    auto* const words = static_cast<std::int64_t*>(start);
    for (std::size_t k = 0; k < space / sizeof(std::int64_t); ++k) words[k] = seed + 1 + k;
    return static_cast<unsigned char*>(start);
}

}  // namespace

int main() {
    raise_process_priority();
    if (!cpu_has_avx()) {
        std::fputs("Torvane: this processor or operating system does not support AVX, "
                   "which the 256-bit transfer kernels need\n", stderr);
        return finish_output("Torvane", 1);
    }
    // On one processor group the system's count; past it one worker pinned to each
    // processor of every group, or the workers would all share the primary group.
    const std::vector<std::int32_t> spread = processors_to_spread_over();
    const auto worker_count = spread.empty() ? static_cast<std::uint64_t>(std::int64_t{logical_processor_count()})
                                             : std::uint64_t{spread.size()};
    test_size = kTestSize;

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const std::int64_t seed = std::rand();
    unsigned char* const buffer = allocate_filled_buffer(seed);
    if (buffer == nullptr) {
        std::printf("\nstd::align() error");
        return finish_output("Torvane", 1);
    }

    build_worker_slots(worker_count);
    for (std::size_t i = 0; i < spread.size(); ++i) {
        worker_slots[i].pinned = true;
        worker_slots[i].processor = spread[i];
    }
    if (!run_test(buffer, worker_count, TestKind::Write)) return finish_output("Torvane", 1);
    if (!run_test(buffer, worker_count, TestKind::Read)) return finish_output("Torvane", 1);
    return finish_output("Torvane", 0);
}
