// The whole machine across processor groups, apart from the rest of the Windows
// backend: these services came with Windows 7, and only the programs that use them
// import them.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform.h"
#include "processor_groups.h"

namespace {

std::vector<std::int32_t> active_group_sizes() {
    std::vector<std::int32_t> sizes;
    const WORD groups = GetActiveProcessorGroupCount();
    for (WORD group = 0; group < groups; ++group) {
        sizes.push_back(static_cast<std::int32_t>(GetActiveProcessorCount(group)));
    }
    return sizes;
}

// Every cache record of the machine, across processor groups; empty when the system
// does not answer.
std::vector<unsigned char> query_cache_records() {
    DWORD length = 0;
    GetLogicalProcessorInformationEx(RelationCache, nullptr, &length);
    std::vector<unsigned char> buffer(length);
    if (length == 0 || !GetLogicalProcessorInformationEx(
                           RelationCache, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()),
                           &length)) {
        return {};
    }
    buffer.resize(std::min<std::size_t>(length, buffer.size()));
    return buffer;
}

// The processors of each active group that this process may run on, as one mask per
// group (usable_group_masks). Where the system cannot say, the calling thread's group
// affinity.
std::vector<std::uint64_t> process_group_masks(const std::vector<std::int32_t>& group_sizes) {
    USHORT count = 0;
    GetProcessGroupAffinity(GetCurrentProcess(), &count, nullptr);
    std::vector<USHORT> groups(count);
    if (count == 0 || !GetProcessGroupAffinity(GetCurrentProcess(), &count, groups.data())) {
        std::vector<std::uint64_t> masks(group_sizes.size(), 0);
        GROUP_AFFINITY thread{};
        if (GetThreadGroupAffinity(GetCurrentThread(), &thread) && thread.Group < masks.size()) {
            masks[thread.Group] = thread.Mask & usable_group_masks(group_sizes, {}, 0)[thread.Group];
        }
        return masks;
    }
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (groups.size() != 1 || !GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
        process_mask = 0;
    }
    return usable_group_masks(group_sizes, {groups.begin(), groups.end()}, process_mask);
}

}  // namespace

std::vector<UsableProcessor> usable_processors() {
    const std::vector<std::int32_t> sizes = active_group_sizes();
    const std::vector<unsigned char> caches = query_cache_records();
    const std::vector<std::int32_t> l3_groups =
        numbered_in_order_of_appearance(l3_cache_of_processors(caches.data(), caches.size(), sizes));
    const std::vector<std::uint64_t> allowed = process_group_masks(sizes);
    std::vector<UsableProcessor> usable;
    for (std::size_t group = 0; group < sizes.size(); ++group) {
        for (std::int32_t bit = 0; bit < sizes[group] && bit < 64; ++bit) {
            if ((allowed[group] >> bit & 1) == 0) continue;
            const std::int32_t number =
                machine_number_of(sizes, {static_cast<std::uint16_t>(group), static_cast<std::uint8_t>(bit)});
            usable.push_back({number, l3_groups[static_cast<std::size_t>(number)]});
        }
    }
    return usable;
}

std::vector<std::int32_t> processors_to_spread_over() {
    const std::vector<std::int32_t> sizes = active_group_sizes();
    return processors_to_spread_over(sizes, process_group_masks(sizes));
}

std::uint64_t machine_l3_bytes() {
    const std::vector<unsigned char> caches = query_cache_records();
    return l3_bytes_of_cache_records(caches.data(), caches.size());
}

bool pin_current_thread_to(std::int32_t processor) {
    GroupedProcessor grouped{};
    if (!grouped_processor_of(active_group_sizes(), processor, grouped)) return false;
    GROUP_AFFINITY affinity{};
    affinity.Mask = KAFFINITY{1} << grouped.bit;
    affinity.Group = grouped.group;
    return SetThreadGroupAffinity(GetCurrentThread(), &affinity, nullptr) != 0;
}
