#include "kernels.h"

#include <immintrin.h>

#include "clock.h"
#include "x86.h"

// Only these functions are built for AVX, so that the rest of the program runs, and
// can refuse to go on, on a processor without it.
#define AVX_KERNEL __attribute__((target("avx")))

namespace {

constexpr std::uint64_t kVectorsPerBlock = kBlockBytes / sizeof(__m256i);

std::uint64_t elapsed_us(std::int64_t t0, std::int64_t t1) {
    return static_cast<std::uint64_t>((t1 - t0) / 1000);
}

}  // namespace

// Between the fences the loop must stay eight vmovntdq of one register per block
// with a single compare-and-branch per block: no call, no per-word branch, and no
// further unrolling, which would change the access pattern being measured.
AVX_KERNEL void write_kernel(void* slice_start, std::uint64_t slice_bytes,
                             const std::uint64_t* patterns, std::uint64_t* timings_us,
                             std::uint64_t pass_count) {
    __m256i* const first = static_cast<__m256i*>(slice_start);
    __m256i* const end = first + slice_bytes / kBlockBytes * kVectorsPerBlock;
    for (std::uint64_t pass = 0; pass < pass_count; ++pass) {
        const std::int64_t t0 = now_ns();
        // Broadcast after the clock call: a 256-bit value kept across a call is
        // spilled, and mingw-w64 spills it to a stack slot it does not align.
        const __m256i value = _mm256_set1_epi64x(static_cast<long long>(patterns[pass]));
        memory_fence();
#pragma GCC unroll 1
        for (__m256i* block = first; block != end; block += kVectorsPerBlock) {
            _mm256_stream_si256(block + 0, value);
            _mm256_stream_si256(block + 1, value);
            _mm256_stream_si256(block + 2, value);
            _mm256_stream_si256(block + 3, value);
            _mm256_stream_si256(block + 4, value);
            _mm256_stream_si256(block + 5, value);
            _mm256_stream_si256(block + 6, value);
            _mm256_stream_si256(block + 7, value);
        }
        memory_fence();
        const std::int64_t t1 = now_ns();
        timings_us[pass] = elapsed_us(t0, t1);
    }
}

// Each load is stored to a volatile scratch entry, so the compiler must make every
// one of them (vmovdqu, then a store to the stack) and cannot fold the passes.
AVX_KERNEL bool read_kernel(void* slice_start, std::uint64_t slice_bytes,
                            const std::uint64_t* patterns, std::uint64_t* timings_us,
                            std::uint64_t pass_count) {
    const __m256i* const first = static_cast<const __m256i*>(slice_start);
    const __m256i* const end = first + slice_bytes / kBlockBytes * kVectorsPerBlock;
    // Aligned by hand: mingw-w64 does not realign the stack for 32-byte locals.
    unsigned char scratch_bytes[kBlockBytes + alignof(__m256i)] = {};
    volatile __m256i* const scratch = reinterpret_cast<volatile __m256i*>(
        (reinterpret_cast<std::uintptr_t>(scratch_bytes) + alignof(__m256i) - 1) &
        ~std::uintptr_t{alignof(__m256i) - 1});
    std::uint64_t observed = 0;
    for (std::uint64_t pass = 0; pass < pass_count; ++pass) {
        const std::int64_t t0 = now_ns();
        memory_fence();
#pragma GCC unroll 1
        for (const __m256i* block = first; block != end; block += kVectorsPerBlock) {
            scratch[0] = _mm256_loadu_si256(block + 0);
            scratch[1] = _mm256_loadu_si256(block + 1);
            scratch[2] = _mm256_loadu_si256(block + 2);
            scratch[3] = _mm256_loadu_si256(block + 3);
            scratch[4] = _mm256_loadu_si256(block + 4);
            scratch[5] = _mm256_loadu_si256(block + 5);
            scratch[6] = _mm256_loadu_si256(block + 6);
            scratch[7] = _mm256_loadu_si256(block + 7);
        }
        memory_fence();
        // Byte offset 56 of the block, the last word of its second 32-byte group, read
        // as one word: a whole 256-bit value kept past the clock call would be spilled.
        observed = reinterpret_cast<volatile std::uint64_t*>(scratch)[56 / sizeof(std::uint64_t)];
        const std::int64_t t1 = now_ns();
        timings_us[pass] = elapsed_us(t0, t1);
    }
    return observed == patterns[pass_count - 1];
}

AVX_KERNEL bool verify_slice(const void* slice_start, std::uint64_t slice_bytes,
                             std::uint64_t value) {
    const __m256i* const first = static_cast<const __m256i*>(slice_start);
    const __m256i* const end = first + slice_bytes / kBlockBytes * kVectorsPerBlock;
    constexpr std::uint64_t kWordsPerBlock = kBlockBytes / sizeof(std::uint64_t);
    memory_fence();
    for (const __m256i* block = first; block != end; block += kVectorsPerBlock) {
        std::uint64_t words[kWordsPerBlock];
        for (std::uint64_t v = 0; v < kVectorsPerBlock; ++v) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(words) + v, _mm256_loadu_si256(block + v));
        }
        for (const std::uint64_t word : words) {
            if (word != value) return false;
        }
    }
    memory_fence();
    return true;
}
