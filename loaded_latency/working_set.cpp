/*
 * Adds up the machine's L3 from two calls of the query, one for the length and one for the
 * entries, and sizes the latency chain from that total.
 */
#include "working_set.h"

#include <algorithm>
#include <vector>

std::uint64_t total_l3_bytes(LogicalProcessorQuery query) {
    if (query == nullptr) return 0;
    std::uint32_t length = 0;
    query(nullptr, &length);
    // One entry to spare, so that the buffer is not empty even when the first call reports length
    // 0.
    std::vector<LogicalProcessorEntry> entries(length / sizeof(LogicalProcessorEntry) + 1);
    length = static_cast<std::uint32_t>(entries.size() * sizeof(LogicalProcessorEntry));
    if (query(entries.data(), &length) == 0) return 0;
    entries.resize(length / sizeof(LogicalProcessorEntry));
    std::uint64_t total = 0;
    for (const LogicalProcessorEntry& entry : entries) {
        if (entry.relationship == kRelationCache && entry.cache_level == 3) total += entry.cache_size;
    }
    return total;
}

std::uint64_t chain_bytes(std::uint64_t total_l3) { return std::max(kLeastChainBytes, 8 * total_l3); }
