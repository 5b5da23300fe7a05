#include "line_kernels.h"

#include <immintrin.h>

#include "spin_delay.h"

// Only these functions are built for AVX, so that the rest of the program runs, and
// can refuse to go on, on a processor without it.
#define AVX_KERNEL __attribute__((target("avx")))

// Per line the loop must stay two 256-bit loads (vmovaps; mingw-w64 emits vmovups, the
// same on aligned lines), the spin loop and one compare-and-branch:
// no call, no unrolling (a longer straight run of loads would change how the lines are
// asked for). Nothing uses the loaded values: an instruction that did would wait in the
// scheduler until its line came from memory, and with two of them a line the scheduler
// fills while far fewer lines are on their way than a plain run of loads keeps going,
// so that one thread streams less. The empty asm takes each value in a register, which
// makes the compiler keep the load, and becomes no instruction.
AVX_KERNEL void read_lines(const void* first, std::uint64_t line_count, std::uint64_t delay) {
    const float* line = static_cast<const float*>(first);
    const float* const end = line + line_count * (kLineBytes / sizeof(float));
#pragma GCC unroll 1
    for (; line != end; line += kLineBytes / sizeof(float)) {
        const __m256 low = _mm256_load_ps(line);
        const __m256 high = _mm256_load_ps(line + 8);
        asm volatile("" : : "x"(low), "x"(high));
        spin_delay(delay);
    }
}

// Per line: two vmovntdq of one register, the spin loop, one compare-and-branch.
AVX_KERNEL void write_lines(void* first, std::uint64_t line_count, std::uint64_t delay) {
    __m256i* line = static_cast<__m256i*>(first);
    __m256i* const end = line + line_count * (kLineBytes / sizeof(__m256i));
    const __m256i value = _mm256_set1_epi64x(0x5A5A'5A5A'5A5A'5A5A);
#pragma GCC unroll 1
    for (; line != end; line += kLineBytes / sizeof(__m256i)) {
        _mm256_stream_si256(line, value);
        _mm256_stream_si256(line + 1, value);
        spin_delay(delay);
    }
}

// Per line: two vmovdqa loads, two vmovntdq stores, the spin loop, one compare-and-branch.
AVX_KERNEL void copy_lines(const void* source, void* destination, std::uint64_t line_count,
                           std::uint64_t delay) {
    const __m256i* from = static_cast<const __m256i*>(source);
    __m256i* to = static_cast<__m256i*>(destination);
    const __m256i* const end = from + line_count * (kLineBytes / sizeof(__m256i));
#pragma GCC unroll 1
    for (; from != end; from += kLineBytes / sizeof(__m256i), to += kLineBytes / sizeof(__m256i)) {
        const __m256i low = _mm256_load_si256(from);
        const __m256i high = _mm256_load_si256(from + 1);
        _mm256_stream_si256(to, low);
        _mm256_stream_si256(to + 1, high);
        spin_delay(delay);
    }
}
