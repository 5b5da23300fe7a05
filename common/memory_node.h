// Whether a node named on the command line can hold a program's memory, as the census
// of nodes lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "numa_memory.h"

// Why `node` cannot hold the memory: it is not one, or it has no memory; empty when it
// can.
std::string memory_node_refusal(const std::vector<NumaNode>& census, std::int32_t node);
