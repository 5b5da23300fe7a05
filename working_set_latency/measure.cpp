#include "measure.h"

#include "random_chain.h"

std::optional<TimedWalk> measure_working_set(void* region, std::uint64_t bytes, std::uint64_t tlb_locality) {
    const void* line = build_random_chain(region, bytes, kChainSeed, tlb_locality);
    if (line == nullptr) return std::nullopt;
    return time_chain_walk(line, bytes / kChainLineBytes);
}
