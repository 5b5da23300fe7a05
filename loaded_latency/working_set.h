// How much memory the latency chain spans: far past every cache, so that each of its
// loads goes to memory.
#pragma once

#include <cstdint>

#include "platform.h"

constexpr std::uint64_t kLeastChainBytes = std::uint64_t{1} << 30;

// The total size of the L3 caches the logical-processor query reports, 0 when it cannot
// answer or names none.
std::uint64_t total_l3_bytes(LogicalProcessorQuery query);

// 1 GiB, or 8 times the total L3 where that is larger.
std::uint64_t chain_bytes(std::uint64_t total_l3);
