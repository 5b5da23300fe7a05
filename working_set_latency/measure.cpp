#include "measure.h"

#include "random_chain.h"
#include "timed_walk.h"

std::optional<double> measure_working_set(void* region, std::uint64_t bytes) {
    const void* line = build_random_chain(region, bytes);
    if (line == nullptr) return std::nullopt;
    return time_chain_walk(line, bytes / kChainLineBytes);
}
