// Where Ballast's memory lies: the node of its latency processor, and the share of the
// chain's and the load threads' pages on the node they belong to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "numa_memory.h"

// The node whose processors include `processor`; 0 when none lists it, as on a system
// without NUMA support.
std::int32_t node_of_processor(const std::vector<NumaNode>& census, std::int32_t processor);

// The load threads' bytes: 1 GiB, or a quarter of what the node has free where that is
// less (0: not known), so that a small memory-only node still holds them beside the chain.
std::uint64_t load_region_bytes(std::uint64_t node_free_bytes);

struct RegionShare {
    std::optional<double> share;  // of its pages on the node; empty when not known
    std::size_t pages;
};

// The share of all the regions' pages on the node, each region weighed by its pages;
// empty when the share of any is not known.
std::optional<double> share_of_all(const std::vector<RegionShare>& regions);
