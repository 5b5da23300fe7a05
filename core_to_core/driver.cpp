#include "driver.h"

#include <bit>
#include <cstring>

#include "ping_pong.h"

Partners choose_partners(const ProcessorCensus& census) {
    // A census failure, or a system that reports no L3 cache, package or NUMA node,
    // leaves a divisor at zero: the measurement that needs that quotient is skipped.
    Partners partners;
    const std::int32_t l3 = census.l3_caches;
    if (l3 != 0 && census.cores / l3 > 1) {
        partners.same_l3_group = census.logical_processors / census.cores;
    }
    if (l3 > 1 && census.packages != 0 && l3 / census.packages > 1 && census.numa_nodes != 0 &&
        l3 / census.numa_nodes > 1 && census.cores != 0) {
        partners.other_l3_group = census.logical_processors / census.cores * (census.cores / l3);
    }
    // Partner 0 is the main side's own processor: every hand-off would wait for the
    // scheduler and the run would last hours. Only a census that contradicts itself
    // (more L3 caches than cores, fewer logical processors than cores) leads there.
    if (partners.same_l3_group == 0) partners.same_l3_group.reset();
    if (partners.other_l3_group == 0) partners.other_l3_group.reset();
    return partners;
}

namespace {

// The mask of the first entry of `relationship` (and, for a cache, of `level`) that
// holds processor 0; 0 when none does.
std::uint64_t mask_holding_processor_zero(const std::vector<LogicalProcessorEntry>& entries,
                                          std::uint32_t relationship, std::uint8_t level = 0) {
    for (const LogicalProcessorEntry& entry : entries) {
        if (entry.relationship == relationship && (relationship != kRelationCache || entry.cache_level == level) &&
            (entry.processor_mask & 1) != 0) {
            return entry.processor_mask;
        }
    }
    return 0;
}

bool holds(std::uint64_t mask, std::int32_t processor) {
    return processor >= 0 && processor < 64 && (mask >> processor & 1) != 0;
}

std::optional<std::int32_t> lowest_of(std::uint64_t mask) {
    if (mask == 0) return std::nullopt;
    return std::countr_zero(mask);
}

}  // namespace

Partners choose_partners(const ProcessorCensus& census, const std::vector<LogicalProcessorEntry>& entries) {
    Partners partners = choose_partners(census);
    const std::uint64_t own_core = mask_holding_processor_zero(entries, kRelationProcessorCore);
    std::uint64_t own_l3 = mask_holding_processor_zero(entries, kRelationCache, 3);
    std::uint64_t all_l3 = 0;
    std::uint64_t all_cores = 0;
    for (const LogicalProcessorEntry& entry : entries) {
        if (entry.relationship == kRelationCache && entry.cache_level == 3) all_l3 |= entry.processor_mask;
        if (entry.relationship == kRelationProcessorCore) all_cores |= entry.processor_mask;
    }
    // Where no L3 entry names processor 0, all the census has is its core.
    if (own_l3 == 0) own_l3 = all_cores;
    const std::uint64_t other_l3 = all_l3 & ~own_l3;
    // Cores of unequal thread counts (a sibling offline, single-thread cores beside SMT
    // ones) can make the quotient name processor 0's own sibling.
    if (partners.same_l3_group && (!holds(own_l3, *partners.same_l3_group) || holds(own_core, *partners.same_l3_group))) {
        partners.same_l3_group = lowest_of(own_l3 & ~own_core);
    }
    // L3 groups of unequal sizes can make the product land in processor 0's own group:
    // the lowest processor outside it opens the next one.
    if (partners.other_l3_group && !holds(other_l3, *partners.other_l3_group)) {
        partners.other_l3_group = lowest_of(other_l3);
    }
    return partners;
}

bool is_amd_zen(const ProcessorCensus& census) {
    return std::strcmp(census.vendor, "AuthenticAMD") == 0 && census.family == 23;
}

void print_result_line(std::ostream& out, std::uint64_t ticks, double ticks_per_ns) {
    // Whole ticks per hand-off: the fraction is dropped before the conversion.
    const std::uint64_t ticks_per_hand_off = ticks / static_cast<std::uint64_t>(kHandOffCount);
    out << static_cast<double>(ticks_per_hand_off) / ticks_per_ns << std::endl;
}
