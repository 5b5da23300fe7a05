/*
 * Asks the system for its processor relationship entries and tallies them into a census, next to
 * the vendor and family read through CPUID. The query runs in a loop that grows a malloc buffer
 * until the answer fits, then copies the whole entries into a vector, and each is classified into
 * at most one group of counters. Identification comes first and does not depend on the query, so a
 * failed query costs the counts alone.
 */
#include "census.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include "x86.h"

namespace {

void classify(const LogicalProcessorEntry& entry, ProcessorCensus& census) {
    switch (entry.relationship) {
        case kRelationProcessorCore:
            ++census.cores;
            // One entry stands for one core, and its mask has a bit per logical processor: 0x3
            // adds one core and two logical processors.
            census.logical_processors += count_set_bits(entry.processor_mask);
            break;
        case kRelationNumaNode:
            ++census.numa_nodes;
            break;
        case kRelationCache:
            if (entry.cache_level == 1) {
                // Level 1 is the one level where the type matters: instruction, unified and trace
                // caches are passed over here, while levels 2 and 3 count whatever their type.
                if (entry.cache_type == kCacheData) ++census.l1_data_caches;
            } else if (entry.cache_level == 2) {
                ++census.l2_caches;
            } else if (entry.cache_level == 3) {
                ++census.l3_caches;
            }
            break;
        case kRelationProcessorPackage:
            ++census.packages;
            break;
        default:
            break;
    }
}

}  // namespace

std::int32_t cpu_family_from_signature(std::uint32_t signature) {
    const auto base = static_cast<std::int32_t>(signature >> 8 & 0xF);
    const auto extended = static_cast<std::int32_t>(signature >> 20 & 0xFF);
    return base == 15 ? base + extended : base;
}

std::int32_t read_cpu_family() { return cpu_family_from_signature(cpuid(1, 0).eax); }

void read_cpu_vendor(char (&vendor)[13]) {
    const CpuidRegisters identification = cpuid(0, 0);
    // CPUID leaf 0 spreads the twelve characters over EBX, EDX, ECX in that order, not in register
    // order.
    std::memcpy(vendor + 0, &identification.ebx, 4);
    std::memcpy(vendor + 4, &identification.edx, 4);
    std::memcpy(vendor + 8, &identification.ecx, 4);
    vendor[12] = '\0';
}

std::int32_t count_set_bits(std::uint64_t mask) { return std::popcount(mask); }

ProcessorCensus take_processor_census() {
    return take_processor_census(find_logical_processor_query(), last_error);
}

std::optional<std::vector<LogicalProcessorEntry>> query_logical_processors(LogicalProcessorQuery query,
                                                                           std::uint32_t (*query_error)(),
                                                                           std::ostream& failures) {
    if (query == nullptr) {
        failures << "GetLogicalProcessorInformation is not supported";
        return std::nullopt;
    }

    // The first call only learns the length; a later one asks for more only when the
    // processor configuration changed in between.
    void* buffer = nullptr;
    std::uint32_t length = 0;
    while (!query(buffer, &length)) {
        // Read before the free, so that no later call can replace the error that belongs to this
        // query.
        const std::uint32_t error = query_error();
        // The old buffer goes before the error is examined, so neither failure return below leaks
        // it; on the first pass it is null and free does nothing.
        std::free(buffer);
        if (error != kErrorInsufficientBuffer) {
            failures << "Error: " << error;
            return std::nullopt;
        }
        buffer = std::malloc(length);
        if (buffer == nullptr) {
            failures << "Error: Allocation failure";
            return std::nullopt;
        }
    }

    std::vector<LogicalProcessorEntry> entries(length / sizeof(LogicalProcessorEntry));
    // A query that succeeds at once with length 0 leaves `buffer` null, so the copy is skipped.
    if (!entries.empty()) std::memcpy(entries.data(), buffer, entries.size() * sizeof(LogicalProcessorEntry));
    std::free(buffer);
    return entries;
}

ProcessorCensus take_processor_census(LogicalProcessorQuery query, std::uint32_t (*query_error)()) {
    // Zeroing everything here is what makes the counts read zero when the query fails.
    ProcessorCensus census{};
    census.family = read_cpu_family();
    read_cpu_vendor(census.vendor);
    const std::optional<std::vector<LogicalProcessorEntry>> entries =
        query_logical_processors(query, query_error, std::cout);
    if (entries) {
        for (const LogicalProcessorEntry& entry : *entries) classify(entry, census);
    }
    return census;
}
