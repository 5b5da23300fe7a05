#include "processor_numbering.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "processor_groups.h"

namespace {

constexpr int kMaskProcessors = 64;

}  // namespace

std::vector<int> linux_numbers_in_programs_order(const std::vector<ProcessorPlace>& places) {
    // A group is named by its ids from the package down, so that two packages' cores
    // with the same core id stay apart.
    using GroupName = std::array<long, 4>;
    auto name_at = [](const ProcessorPlace& p, std::size_t depth) {
        GroupName name{p.package, p.node, p.l3_group, p.core};
        std::fill(name.begin() + static_cast<long>(depth) + 1, name.end(), 0);
        return name;
    };
    std::array<std::map<GroupName, int>, 4> lowest;
    for (const ProcessorPlace& p : places) {
        for (std::size_t depth = 0; depth < lowest.size(); ++depth) {
            const auto [group, added] = lowest[depth].emplace(name_at(p, depth), p.linux_number);
            if (!added) group->second = std::min(group->second, p.linux_number);
        }
    }
    std::vector<std::pair<std::array<int, 5>, int>> ordered;
    for (const ProcessorPlace& p : places) {
        std::array<int, 5> key{};
        for (std::size_t depth = 0; depth < lowest.size(); ++depth) key[depth] = lowest[depth].at(name_at(p, depth));
        key[4] = p.linux_number;
        ordered.emplace_back(key, p.linux_number);
    }
    std::sort(ordered.begin(), ordered.end());
    std::vector<int> linux_numbers;
    for (const auto& [key, number] : ordered) linux_numbers.push_back(number);
    return linux_numbers;
}

std::vector<std::int32_t> l3_group_numbers(const std::vector<ProcessorPlace>& places,
                                           const std::vector<int>& linux_numbers) {
    std::map<int, long> l3_group_of;
    for (const ProcessorPlace& p : places) l3_group_of[p.linux_number] = p.l3_group;
    std::vector<long> l3_ids;
    for (const int number : linux_numbers) l3_ids.push_back(l3_group_of.count(number) ? l3_group_of[number] : -1);
    return numbered_in_order_of_appearance(l3_ids);
}

std::vector<LogicalProcessorEntry> in_programs_numbering(std::vector<LogicalProcessorEntry> linux_entries,
                                                         const std::vector<int>& linux_numbers) {
    for (LogicalProcessorEntry& entry : linux_entries) {
        std::uint64_t mask = 0;
        for (std::size_t logical = 0; logical < linux_numbers.size() && logical < kMaskProcessors; ++logical) {
            const int number = linux_numbers[logical];
            if (number < kMaskProcessors && (entry.processor_mask >> number & 1) != 0) mask |= std::uint64_t{1} << logical;
        }
        entry.processor_mask = mask;
    }
    return linux_entries;
}

std::vector<int> linux_numbers_of(std::uint64_t mask, const std::vector<int>& linux_numbers) {
    std::vector<int> processors;
    for (std::size_t logical = 0; logical < linux_numbers.size() && logical < kMaskProcessors; ++logical) {
        if (mask >> logical & 1) processors.push_back(linux_numbers[logical]);
    }
    return processors;
}
