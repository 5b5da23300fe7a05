#include "random_chain.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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

// Sattolo's shuffle of `lines`, which holds `count` consecutive line numbers in
// order: after it, lines[i] is the successor of the i-th of them in one cycle over
// them all. Drawing j below i, never i itself, is what leaves a single cycle. The
// draws do not depend on the array, so each is made kDrawsAhead swaps early and its
// element fetched while the swaps before it are done.
void shuffle_into_one_cycle(std::uint32_t* lines, std::size_t count, ChainRandom& random) {
    std::size_t drawn[kDrawsAhead];
    std::size_t next_to_draw = count - 1;
    auto draw = [&] {
        const std::size_t j = random_below(random, next_to_draw);
        drawn[next_to_draw % kDrawsAhead] = j;
        __builtin_prefetch(&lines[j], 1);
        --next_to_draw;
    };
    while (next_to_draw > 0 && next_to_draw + kDrawsAhead > count - 1) draw();
    for (std::size_t i = count - 1; i > 0; --i) {
        const std::size_t j = drawn[i % kDrawsAhead];  // before the draw that takes its place
        if (next_to_draw > 0) draw();
        std::swap(lines[i], lines[j]);
    }
}

}  // namespace

std::string usable_tlb_locality_text(std::uint64_t most) {
    return "0 or a multiple of 64 from " + std::to_string(kLeastTlbLocalityBytes) +
           " (in smaller windows the prefetchers follow the walk) up to " + std::to_string(most);
}

namespace {

// Lays the chain over the lines `spacing` bytes apart of `region` (64: every line) and
// returns the successors it laid, by line number: next[i] is the line after line i.
// Empty when build_random_chain would return nullptr.
std::unique_ptr<std::uint32_t[]> lay_chain(std::byte* base, std::size_t bytes, std::uint64_t seed,
                                           std::size_t tlb_locality_bytes, std::size_t spacing = kChainLineBytes) {
    const std::size_t line_count = bytes / spacing;
    if (line_count == 0 || line_count > kMostChainLines) return nullptr;

    // The shuffle works on a compact array of line numbers, a sixteenth of the
    // region, which stays in the caches far longer than the lines themselves would.
    std::unique_ptr<std::uint32_t[]> next(new (std::nothrow) std::uint32_t[line_count]);
    if (!next) return nullptr;
    for (std::size_t i = 0; i < line_count; ++i) next[i] = static_cast<std::uint32_t>(i);
    ChainRandom random{seed};
    const std::size_t locality_lines = tlb_locality_bytes / spacing;
    const std::size_t window_lines = locality_lines == 0 ? line_count : std::min(locality_lines, line_count);
    for (std::size_t first = 0; first < line_count; first += window_lines) {
        shuffle_into_one_cycle(&next[first], std::min(window_lines, line_count - first), random);
    }
    // Each window is now a cycle of its own, which can be entered and left at its first
    // line. Sattolo's shuffle of the windows, made on the successors of their first
    // lines, joins them into one cycle: each swap joins two cycles at those lines, so
    // every window's lines stay together, and the windows follow one another in a
    // random cyclic order.
    const std::size_t window_count = (line_count + window_lines - 1) / window_lines;
    for (std::size_t i = window_count - 1; i > 0; --i) {
        const std::size_t j = static_cast<std::size_t>(random_below(random, i));
        std::swap(next[i * window_lines], next[j * window_lines]);
    }
    for (std::size_t i = 0; i < line_count; ++i) {
        *reinterpret_cast<std::byte**>(base + i * spacing) = base + next[i] * spacing;
    }
    return next;
}

}  // namespace

const void* build_random_chain(void* region, std::size_t bytes, std::uint64_t seed, std::size_t tlb_locality_bytes) {
    auto* const base = static_cast<std::byte*>(region);
    return lay_chain(base, bytes, seed, tlb_locality_bytes) ? base : nullptr;
}

const void* build_random_pair_chain(void* region, std::size_t bytes, std::uint64_t seed,
                                    std::size_t tlb_locality_bytes) {
    auto* const base = static_cast<std::byte*>(region);
    if (reinterpret_cast<std::uintptr_t>(region) % kLinePairBytes != 0) return nullptr;
    return lay_chain(base, bytes, seed, tlb_locality_bytes, kLinePairBytes) ? base : nullptr;
}

std::vector<const void*> build_random_chain_starts(void* region, std::size_t bytes, std::size_t count,
                                                   std::uint64_t seed, std::size_t tlb_locality_bytes) {
    auto* const base = static_cast<std::byte*>(region);
    const std::size_t line_count = bytes / kChainLineBytes;
    if (count == 0 || count > line_count) return {};
    const std::unique_ptr<std::uint32_t[]> next = lay_chain(base, bytes, seed, tlb_locality_bytes);
    if (!next) return {};
    // One lap of the successors, which lie window by window as the lines do, so that
    // the lap seldom leaves the cache: the line at each k-th part of it.
    std::vector<const void*> starts;
    std::uint32_t line = 0;
    for (std::size_t position = 0; starts.size() < count; ++position) {
        if (position == starts.size() * line_count / count) starts.push_back(base + std::size_t{line} * kChainLineBytes);
        line = next[line];
    }
    return starts;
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
