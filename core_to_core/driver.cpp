#include "driver.h"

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

bool is_amd_zen(const ProcessorCensus& census) {
    return std::strcmp(census.vendor, "AuthenticAMD") == 0 && census.family == 23;
}

void print_result_line(std::ostream& out, std::uint64_t ticks, double ticks_per_ns) {
    // Whole ticks per hand-off: the fraction is dropped before the conversion.
    const std::uint64_t ticks_per_hand_off = ticks / static_cast<std::uint64_t>(kHandOffCount);
    out << static_cast<double>(ticks_per_hand_off) / ticks_per_ns << std::endl;
}
