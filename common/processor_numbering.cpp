/*
 * Puts Linux's processors into one order and then works on positions in that order. The sort in
 * linux_numbers_in_programs_order yields the list that the other functions expect as
 * `linux_numbers`: they label it with L3 groups, cut the first processor group off its front, or
 * look mask bits up in it. The cut counts runs of neighbours, so it relies on the members of a
 * node and of a core standing together in the list.
 */
#include "processor_numbering.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "processor_groups.h"

std::vector<int> linux_numbers_in_programs_order(const std::vector<ProcessorPlace>& places) {
    // A group is named by its ids from the package down, so that two packages' cores
    // with the same core id stay apart.
    using GroupName = std::array<long, 4>;
    // Ids below `depth` are zeroed so that all members of a group get one name. Each depth has its
    // own map, so these zeros never meet real ids.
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
    // The key holds the lowest number of the package, node, L3 group and core, then the
    // processor's own. With cores {0, 2} and {1, 3} in one L3 group, the keys end in 0 0, 0 2, 1 1
    // and 1 3, giving the order 0, 2, 1, 3.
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
    // Looked up with count first, since operator[] would insert group 0 for an unlisted processor.
    for (const int number : linux_numbers) l3_ids.push_back(l3_group_of.count(number) ? l3_group_of[number] : -1);
    return numbered_in_order_of_appearance(l3_ids);
}

namespace {

// The lengths of the runs of `linux_numbers` that share the value of `part_of`.
template <typename Part>
std::vector<std::size_t> run_lengths(const std::vector<int>& linux_numbers, Part part_of) {
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < linux_numbers.size(); ++i) {
        if (i == 0 || part_of(linux_numbers[i]) != part_of(linux_numbers[i - 1])) lengths.push_back(0);
        ++lengths.back();
    }
    return lengths;
}

// The logical processors in the first of the groups that a node of more than 64 is
// split into, given the thread count of each of its cores: the fewest groups of whole
// cores that each stay within 64, the cores shared out as evenly as they go.
std::size_t first_part_of_a_large_node(const std::vector<std::size_t>& core_threads) {
    const std::size_t cores = core_threads.size();
    std::size_t threads = 0;
    for (const std::size_t t : core_threads) threads += t;
    // Starts at the thread total divided by 64, rounded up, and adds a group until none exceeds
    // 64. With 30 cores of 2 threads followed by 40 of 1, two groups would put 65 threads in the
    // first, so three are used and the first gets 24 cores, 48 threads.
    for (std::size_t groups = (threads + kMaskProcessors - 1) / kMaskProcessors; groups < cores; ++groups) {
        std::vector<std::size_t> group_threads(groups, 0);
        for (std::size_t core = 0; core < cores; ++core) group_threads[core * groups / cores] += core_threads[core];
        if (std::all_of(group_threads.begin(), group_threads.end(), [](std::size_t t) { return t <= kMaskProcessors; })) {
            return group_threads.front();
        }
    }
    return core_threads.front();
}

}  // namespace

std::vector<int> first_processor_group(const std::vector<ProcessorPlace>& places,
                                       const std::vector<int>& linux_numbers) {
    std::map<int, ProcessorPlace> place_of;
    for (const ProcessorPlace& p : places) place_of[p.linux_number] = p;
    const auto node_of = [&](int number) { return place_of.at(number).node; };
    // The package belongs to the key because core ids may repeat between packages.
    const auto core_of = [&](int number) { return std::pair{place_of.at(number).package, place_of.at(number).core}; };

    const auto first = [&](std::size_t count) {
        return std::vector<int>(linux_numbers.begin(), linux_numbers.begin() + static_cast<long>(count));
    };
    std::size_t group = 0;
    for (const std::size_t node : run_lengths(linux_numbers, node_of)) {
        if (group == 0 && node > kMaskProcessors) return first(first_part_of_a_large_node(run_lengths(first(node), core_of)));
        // A large node after a smaller one also stops here, unsplit.
        if (group + node > kMaskProcessors) break;
        group += node;
    }
    return first(group);
}

std::vector<int> linux_numbers_of(std::uint64_t mask, const std::vector<int>& linux_numbers) {
    std::vector<int> processors;
    // The second bound keeps the shift below 64, past which it is undefined.
    for (std::size_t logical = 0; logical < linux_numbers.size() && logical < kMaskProcessors; ++logical) {
        if (mask >> logical & 1) processors.push_back(linux_numbers[logical]);
    }
    return processors;
}
