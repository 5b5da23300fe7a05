#include "random_chain.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace {

constexpr std::size_t kDrawsAhead = 16;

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

// A random integer from 0 to bound - 1: the high half of draw × bound, with the
// few draws that would favour some values thrown away (Lemire's method), so that
// no division is needed in the common case.
std::uint64_t random_below(ChainRandom& random, std::uint64_t bound) {
    unsigned __int128 product = static_cast<unsigned __int128>(next_random(random)) * bound;
    if (static_cast<std::uint64_t>(product) < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        while (static_cast<std::uint64_t>(product) < threshold) {
            product = static_cast<unsigned __int128>(next_random(random)) * bound;
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

const void* build_random_chain(void* region, std::size_t bytes, std::uint64_t seed) {
    auto* const base = static_cast<std::byte*>(region);
    const std::size_t line_count = bytes / kChainLineBytes;
    if (line_count == 0 || line_count > kMostChainLines) return nullptr;

    // The shuffle works on a compact array of line numbers, a sixteenth of the
    // region, which stays in the caches far longer than the lines themselves would.
    const std::unique_ptr<std::uint32_t[]> next(new (std::nothrow) std::uint32_t[line_count]);
    if (!next) return nullptr;
    for (std::size_t i = 0; i < line_count; ++i) next[i] = static_cast<std::uint32_t>(i);
    // Sattolo's shuffle: drawing j below i, never i itself, leaves a single cycle.
    // The draws do not depend on the array, so each is made kDrawsAhead swaps early
    // and its element fetched while the swaps before it are done.
    ChainRandom random{seed};
    std::size_t drawn[kDrawsAhead];
    std::size_t next_to_draw = line_count - 1;
    auto draw = [&] {
        const std::size_t j = random_below(random, next_to_draw);
        drawn[next_to_draw % kDrawsAhead] = j;
        __builtin_prefetch(&next[j], 1);
        --next_to_draw;
    };
    while (next_to_draw > 0 && next_to_draw + kDrawsAhead > line_count - 1) draw();
    for (std::size_t i = line_count - 1; i > 0; --i) {
        const std::size_t j = drawn[i % kDrawsAhead];  // before the draw that takes its place
        if (next_to_draw > 0) draw();
        std::swap(next[i], next[j]);
    }
    for (std::size_t i = 0; i < line_count; ++i) {
        *reinterpret_cast<std::byte**>(base + i * kChainLineBytes) = base + next[i] * kChainLineBytes;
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
