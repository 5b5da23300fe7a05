#include "x86.h"

namespace {

constexpr std::uint32_t kOsxsaveBit = 1u << 27;
constexpr std::uint32_t kAvxBit = 1u << 28;
// XCR0 bits 1 and 2: the system saves SSE and AVX register state on a context switch.
constexpr std::uint64_t kSseAndAvxState = 0b110;

std::uint64_t read_xcr0() {
    std::uint32_t low;
    std::uint32_t high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return static_cast<std::uint64_t>(high) << 32 | low;
}

}  // namespace

bool cpu_has_avx() {
    const CpuidRegisters features = cpuid(1, 0);
    if ((features.ecx & (kOsxsaveBit | kAvxBit)) != (kOsxsaveBit | kAvxBit)) return false;
    return (read_xcr0() & kSseAndAvxState) == kSseAndAvxState;
}
