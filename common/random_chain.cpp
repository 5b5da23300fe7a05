#include "random_chain.h"

#include <cstddef>
#include <cstdint>

namespace {

struct ChainRandom {
    std::uint64_t state;
};

// SplitMix64: small, fast, and the same sequence from the same seed everywhere.
std::uint64_t next_random(ChainRandom& random) {
    std::uint64_t z = (random.state += 0x9E37'79B9'7F4A'7C15);
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EB;
    return z ^ (z >> 31);
}

// A random integer from 0 to bound - 1, without the bias of a plain remainder.
std::uint64_t random_below(ChainRandom& random, std::uint64_t bound) {
    // Draws past the largest multiple of `bound` are thrown away, so every
    // remainder is equally likely.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t draw;
    do {
        draw = next_random(random);
    } while (draw >= limit);
    return draw % bound;
}

}  // namespace

const void* build_random_chain(void* region, std::size_t bytes, std::uint64_t seed) {
    auto* const base = static_cast<std::byte*>(region);
    const std::size_t line_count = bytes / kChainLineBytes;
    if (line_count == 0) return nullptr;
    auto line = [base](std::size_t i) { return reinterpret_cast<std::uintptr_t*>(base + i * kChainLineBytes); };

    // The permutation is built in the lines themselves, as indices, so that no
    // second array as large as the region's line count is needed; then each index
    // becomes the address of its line.
    for (std::size_t i = 0; i < line_count; ++i) *line(i) = i;
    ChainRandom random{seed};
    // Sattolo's shuffle: drawing j below i, never i itself, leaves a single cycle.
    for (std::size_t i = line_count - 1; i > 0; --i) {
        const std::size_t j = random_below(random, i);
        const std::uintptr_t held = *line(i);
        *line(i) = *line(j);
        *line(j) = held;
    }
    for (std::size_t i = 0; i < line_count; ++i) {
        *line(i) = reinterpret_cast<std::uintptr_t>(line(*line(i)));
    }
    return base;
}

// The measured loop. Each pass must stay eight loads of the form mov (reg),reg, each
// one's address the value the load before it returned, and one count-and-branch: no
// call, no spill, and no unrolling of the passes by the compiler.
const void* chase(const void* start, std::uint64_t loads) {
    const void* const* line = static_cast<const void* const*>(start);
    const std::uint64_t pass_count = chase_load_count(loads) / kChaseLoadsPerPass;
#pragma GCC unroll 1
    for (std::uint64_t pass = 0; pass < pass_count; ++pass) {
        line = static_cast<const void* const*>(*line);
        line = static_cast<const void* const*>(*line);
        line = static_cast<const void* const*>(*line);
        line = static_cast<const void* const*>(*line);
        line = static_cast<const void* const*>(*line);
        line = static_cast<const void* const*>(*line);
        line = static_cast<const void* const*>(*line);
        line = static_cast<const void* const*>(*line);
    }
    return line;
}
