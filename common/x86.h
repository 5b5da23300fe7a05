// The x86-64 instructions the programs rely on, through compiler intrinsics so that
// g++ and mingw-w64 emit exactly the instruction named.
#pragma once

#include <cpuid.h>
#include <x86intrin.h>

#include <cstdint>

struct CpuidRegisters {
    std::uint32_t eax;
    std::uint32_t ebx;
    std::uint32_t ecx;
    std::uint32_t edx;
};

inline CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// The raw time-stamp counter, with no serialising instruction around it.
inline std::uint64_t read_tsc() { return __rdtsc(); }

inline void memory_fence() { _mm_mfence(); }

// Writes the line back where it is modified and takes it out of every cache.
inline void flush_line(const void* line) { _mm_clflush(line); }

// True when both the processor and the operating system support AVX: the 256-bit
// kernels would otherwise die on an illegal instruction.
bool cpu_has_avx();
