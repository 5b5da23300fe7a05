/*
 * Joins the building of a chain to its timing. Each measuring function writes links into the
 * caller's region, gives up with an empty result if no chain could be built, and otherwise times
 * the walk that fits it.
 */
#include "measure.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "chains_walk.h"
#include "random_chain.h"

namespace {

// The trial scratch array passes through here, so that the compiler cannot drop the
// allocation as unused.
void* volatile trial_scratch = nullptr;

}  // namespace

bool chain_scratch_available(std::uint64_t bytes) {
    trial_scratch = std::malloc(chain_scratch_bytes(bytes));
    const bool had = trial_scratch != nullptr;
    std::free(trial_scratch);
    trial_scratch = nullptr;
    return had;
}

std::optional<TimedWalk> measure_working_set(void* region, std::uint64_t bytes, std::uint64_t tlb_locality) {
    const void* line = build_random_chain(region, bytes, kChainSeed, tlb_locality);
    if (line == nullptr) return std::nullopt;
    return time_chain_walk(line, bytes / kChainLineBytes);
}

std::optional<TimedWalk> measure_chains_working_set(void* region, std::uint64_t bytes, std::uint64_t tlb_locality,
                                                    std::size_t chains) {
    // chase_chains picks its loop by the number of walks less 2, so a single walk must not reach
    // it.
    if (chains == 1) return measure_working_set(region, bytes, tlb_locality);
    std::vector<const void*> starts = build_random_chain_starts(region, bytes, chains, kChainSeed, tlb_locality);
    if (starts.empty()) return std::nullopt;
    // The timed walk advances these entries in place, so it is given the vector itself.
    return time_chains_walk(std::move(starts), bytes / kChainLineBytes);
}

std::optional<TimedWalk> measure_owned_working_set(void* region, std::uint64_t bytes, std::uint64_t tlb_locality,
                                                   Owner owner) {
    const void* line = build_random_pair_chain(region, bytes, kChainSeed, tlb_locality);
    if (line == nullptr) return std::nullopt;
    // The lap counts pairs, not lines: 4096 bytes make 32 loads, while the owner still passes over
    // all 64 lines.
    return time_owned_walk(region, bytes, line, bytes / kLinePairBytes, owner);
}
