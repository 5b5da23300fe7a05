#include "processor_numbering.h"

#include <algorithm>
#include <array>
#include <bit>

namespace {

constexpr int kMaskProcessors = 64;

// The lowest processor of the first entry of `relationship` (and, for caches, of
// level 3) that holds `processor`; past every processor when none does, so that a
// group the system does not report orders nothing.
int lowest_of_group(const std::vector<LogicalProcessorEntry>& entries, std::uint32_t relationship,
                    int processor) {
    const std::uint64_t bit = std::uint64_t{1} << processor;
    for (const LogicalProcessorEntry& entry : entries) {
        const bool is_group = entry.relationship == relationship &&
                              (relationship != kRelationCache || entry.cache_level == 3);
        if (is_group && (entry.processor_mask & bit) != 0) return std::countr_zero(entry.processor_mask);
    }
    return kMaskProcessors;
}

}  // namespace

std::vector<int> linux_numbers_of_logical_processors(const std::vector<LogicalProcessorEntry>& linux_entries) {
    std::uint64_t processors = 0;
    for (const LogicalProcessorEntry& entry : linux_entries) {
        if (entry.relationship == kRelationProcessorCore) processors |= entry.processor_mask;
    }
    using Place = std::array<int, 5>;  // package, node, L3 group, core, processor
    std::vector<Place> places;
    for (int processor = 0; processor < kMaskProcessors; ++processor) {
        if ((processors >> processor & 1) == 0) continue;
        places.push_back({lowest_of_group(linux_entries, kRelationProcessorPackage, processor),
                          lowest_of_group(linux_entries, kRelationNumaNode, processor),
                          lowest_of_group(linux_entries, kRelationCache, processor),
                          lowest_of_group(linux_entries, kRelationProcessorCore, processor), processor});
    }
    std::sort(places.begin(), places.end());
    std::vector<int> linux_numbers;
    for (const Place& place : places) linux_numbers.push_back(place.back());
    return linux_numbers;
}

std::vector<LogicalProcessorEntry> in_programs_numbering(std::vector<LogicalProcessorEntry> linux_entries,
                                                         const std::vector<int>& linux_numbers) {
    for (LogicalProcessorEntry& entry : linux_entries) {
        std::uint64_t mask = 0;
        for (std::size_t logical = 0; logical < linux_numbers.size(); ++logical) {
            if (entry.processor_mask >> linux_numbers[logical] & 1) mask |= std::uint64_t{1} << logical;
        }
        entry.processor_mask = mask;
    }
    return linux_entries;
}

std::vector<int> linux_numbers_of(std::uint64_t mask, const std::vector<int>& linux_numbers) {
    std::vector<int> processors;
    for (std::size_t logical = 0; logical < linux_numbers.size(); ++logical) {
        if (mask >> logical & 1) processors.push_back(linux_numbers[logical]);
    }
    return processors;
}
