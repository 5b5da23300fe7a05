#include "chains_walk.h"

#include <array>
#include <utility>

namespace {

// The measured loop for `Chains` walks. Each round must stay `Chains` loads of the form
// mov (reg),reg, each one's address the value its own walk's last load returned, and one
// count-and-branch: the rounds are not unrolled further. Past 14 walks the general
// registers run out, and the compiler keeps the rest of the lines on the stack.
template <std::size_t Chains>
void chase_rounds(const void** lines, std::uint64_t rounds) {
    const void* const* line[Chains];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < Chains; ++k) line[k] = static_cast<const void* const*>(lines[k]);
#pragma GCC unroll 1
    for (std::uint64_t round = 0; round < rounds; ++round) {
#pragma GCC unroll 16
        for (std::size_t k = 0; k < Chains; ++k) line[k] = static_cast<const void* const*>(*line[k]);
    }
#pragma GCC unroll 16
    for (std::size_t k = 0; k < Chains; ++k) lines[k] = line[k];
}

using ChaseRounds = void (*)(const void**, std::uint64_t);

template <std::size_t... Index>
constexpr std::array<ChaseRounds, sizeof...(Index)> rounds_by_walks(std::index_sequence<Index...>) {
    return {&chase_rounds<Index + 2>...};
}

// The loop for 2 walks first.
constexpr std::array<ChaseRounds, kMostChains - 1> kChaseRounds =
    rounds_by_walks(std::make_index_sequence<kMostChains - 1>());

// Where each walk ends goes here, so that no walk's loads can be dropped as unused.
const void* volatile walks_end = nullptr;

}  // namespace

void chase_chains(std::vector<const void*>& lines, std::uint64_t loads) {
    kChaseRounds[lines.size() - 2](lines.data(), chains_load_count(loads, lines.size()) / lines.size());
}

TimedWalk time_chains_walk(std::vector<const void*> starts, std::uint64_t line_count) {
    const TimedWalk walk = time_walk(line_count, [&starts](std::uint64_t loads) {
        chase_chains(starts, loads);
        return chains_load_count(loads, starts.size());
    });
    for (const void* line : starts) walks_end = line;
    return walk;
}
