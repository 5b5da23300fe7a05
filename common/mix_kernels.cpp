#include "mix_kernels.h"

#include <immintrin.h>

#include <utility>

#include "line_kernels.h"

// Only these functions are built for AVX, so that the rest of the program runs, and
// can refuse to go on, on a processor without it.
#define AVX_KERNEL __attribute__((target("avx")))

namespace {

constexpr std::uint64_t kVectorsPerLine = kLineBytes / sizeof(__m256i);

// Loads one line into two registers that no instruction reads, as read_lines does: the
// empty asm keeps the loads and becomes no instruction.
AVX_KERNEL inline void load_line(const __m256i* line) {
    const __m256i low = _mm256_load_si256(line);
    const __m256i high = _mm256_load_si256(line + 1);
    asm volatile("" : : "x"(low), "x"(high));
}

// Per group of Reads + 1 lines: 2 * Reads vmovdqa loads, two vmovdqa stores of one
// register (mingw-w64 emits vmovdqu for both, the same on aligned lines), one add and
// one compare-and-branch. The loads of a group are written out one by one, so that the
// group is straight code whatever the compiler's unrolling.
template <std::size_t... Line>
AVX_KERNEL void read_write_groups_of(__m256i* first, std::uint64_t group_count, std::index_sequence<Line...>) {
    constexpr std::uint64_t kReads = sizeof...(Line);
    constexpr std::uint64_t kGroupVectors = (kReads + 1) * kVectorsPerLine;
    const __m256i value = _mm256_set1_epi64x(0x3C3C'3C3C'3C3C'3C3C);
    __m256i* group = first;
    __m256i* const end = first + group_count * kGroupVectors;
#pragma GCC unroll 1
    for (; group != end; group += kGroupVectors) {
        (load_line(group + Line * kVectorsPerLine), ...);
        _mm256_store_si256(group + kReads * kVectorsPerLine, value);
        _mm256_store_si256(group + kReads * kVectorsPerLine + 1, value);
    }
}

AVX_KERNEL inline __m256i vector_at(const unsigned char* at) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
}

AVX_KERNEL inline void store_at(unsigned char* at, __m256i value) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), value);
}

// b + s * c, four doubles of each.
AVX_KERNEL inline __m256d triad_vector(const double* b, const double* c, __m256d s) {
    return _mm256_add_pd(_mm256_load_pd(b), _mm256_mul_pd(s, _mm256_load_pd(c)));
}

}  // namespace

// Per two lines: four vmovdqa loads (vmovdqu from mingw-w64) into registers that no
// instruction reads, one add, one compare-and-branch. Two lines a turn, as likwid-bench's
// load_avx: with one line a turn the loop's taken branch, not the loads, bounds the rate
// in the L1 cache (a read_lines-shaped loop of one line a turn read 52000 MiB/s there,
// against 97000 for one line a turn without the delay's branch and 140000 for two).
AVX_KERNEL void read_line_pairs(const void* first, std::uint64_t pair_count) {
    const __m256i* pair = static_cast<const __m256i*>(first);
    const __m256i* const end = pair + pair_count * 2 * kVectorsPerLine;
#pragma GCC unroll 1
    for (; pair != end; pair += 2 * kVectorsPerLine) {
        load_line(pair);
        load_line(pair + kVectorsPerLine);
    }
}

// Per two lines: four vmovdqa stores of one register (vmovdqu from mingw-w64), one add,
// one compare-and-branch, as likwid-bench's store_avx.
AVX_KERNEL void store_line_pairs(void* first, std::uint64_t pair_count) {
    __m256i* pair = static_cast<__m256i*>(first);
    __m256i* const end = pair + pair_count * 2 * kVectorsPerLine;
    const __m256i value = _mm256_set1_epi64x(0x3C3C'3C3C'3C3C'3C3C);
#pragma GCC unroll 1
    for (; pair != end; pair += 2 * kVectorsPerLine) {
        _mm256_store_si256(pair, value);
        _mm256_store_si256(pair + 1, value);
        _mm256_store_si256(pair + 2, value);
        _mm256_store_si256(pair + 3, value);
    }
}

// Per two lines: four vmovdqa loads, four vmovdqa stores (vmovdqu from mingw-w64), one
// add, one compare-and-branch, as likwid-bench's copy_avx; the destination is addressed
// from the source's index.
AVX_KERNEL void copy_line_pairs(const void* source, void* destination, std::uint64_t pair_count) {
    const auto* const from = static_cast<const unsigned char*>(source);
    auto* const to = static_cast<unsigned char*>(destination);
    const std::uint64_t end = pair_count * 2 * kLineBytes;
#pragma GCC unroll 1
    for (std::uint64_t offset = 0; offset != end; offset += 2 * kLineBytes) {
        const __m256i first = vector_at(from + offset);
        const __m256i second = vector_at(from + offset + 32);
        const __m256i third = vector_at(from + offset + 64);
        const __m256i fourth = vector_at(from + offset + 96);
        store_at(to + offset, first);
        store_at(to + offset + 32, second);
        store_at(to + offset + 64, third);
        store_at(to + offset + 96, fourth);
    }
}

// Per two lines of each array, as likwid-bench's stream_avx: four vmulpd that take c
// from memory, four vaddpd that take b from memory, four vmovapd stores, one add, one
// compare-and-branch (mingw-w64 may load b and c with vmovupd first and store with
// vmovupd). No fused multiply-add: the kernel is built for AVX alone.
AVX_KERNEL void triad_line_pairs(double* a, const double* b, const double* c, double scalar,
                                 std::uint64_t pair_count) {
    constexpr std::uint64_t kDoublesPerVector = sizeof(__m256d) / sizeof(double);
    const __m256d s = _mm256_set1_pd(scalar);
    const std::uint64_t end = pair_count * 2 * (kLineBytes / sizeof(double));
#pragma GCC unroll 1
    for (std::uint64_t i = 0; i != end; i += 4 * kDoublesPerVector) {
        const __m256d first = triad_vector(b + i, c + i, s);
        const __m256d second = triad_vector(b + i + kDoublesPerVector, c + i + kDoublesPerVector, s);
        const __m256d third = triad_vector(b + i + 2 * kDoublesPerVector, c + i + 2 * kDoublesPerVector, s);
        const __m256d fourth = triad_vector(b + i + 3 * kDoublesPerVector, c + i + 3 * kDoublesPerVector, s);
        _mm256_store_pd(a + i, first);
        _mm256_store_pd(a + i + kDoublesPerVector, second);
        _mm256_store_pd(a + i + 2 * kDoublesPerVector, third);
        _mm256_store_pd(a + i + 3 * kDoublesPerVector, fourth);
    }
}

void read_write_groups(void* first, std::uint64_t group_count, std::int32_t reads) {
    __m256i* const lines = static_cast<__m256i*>(first);
    switch (reads) {
        case 1: read_write_groups_of(lines, group_count, std::make_index_sequence<1>{}); break;
        case 2: read_write_groups_of(lines, group_count, std::make_index_sequence<2>{}); break;
        default: read_write_groups_of(lines, group_count, std::make_index_sequence<3>{}); break;
    }
}

