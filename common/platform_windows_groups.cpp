// The whole machine across processor groups, apart from the rest of the Windows
// backend: these services came with Windows 7, and only the programs that use them
// import them.
#include <windows.h>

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

// The L3 cache entry that serves each processor, by the entry's place in the answer;
// -1 for every processor when the system does not answer.
std::vector<long> l3_cache_of_processors(const std::vector<std::int32_t>& group_sizes, std::int32_t processors) {
    std::vector<long> caches(static_cast<std::size_t>(processors), -1);
    DWORD length = 0;
    GetLogicalProcessorInformationEx(RelationCache, nullptr, &length);
    std::vector<unsigned char> buffer(length);
    if (length == 0 || !GetLogicalProcessorInformationEx(
                           RelationCache, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer.data()),
                           &length)) {
        return caches;
    }
    long entry_index = 0;
    for (DWORD offset = 0; offset + sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX) <= length; ++entry_index) {
        const auto* entry = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
        if (entry->Size == 0) break;
        offset += entry->Size;
        if (entry->Relationship != RelationCache || entry->Cache.Level != 3) continue;
        const GROUP_AFFINITY& served = entry->Cache.GroupMask;
        for (unsigned bit = 0; bit < 64; ++bit) {
            if ((served.Mask >> bit & 1) == 0) continue;
            const std::int32_t number =
                machine_number_of(group_sizes, {served.Group, static_cast<std::uint8_t>(bit)});
            if (number < processors) caches[static_cast<std::size_t>(number)] = entry_index;
        }
    }
    return caches;
}

}  // namespace

std::vector<UsableProcessor> usable_processors() {
    const std::vector<std::int32_t> sizes = active_group_sizes();
    std::int32_t processors = 0;
    for (const std::int32_t size : sizes) processors += size;
    const std::vector<std::int32_t> l3_groups = numbered_in_order_of_appearance(l3_cache_of_processors(sizes, processors));
    std::vector<UsableProcessor> usable;
    for (std::int32_t number = 0; number < processors; ++number) {
        usable.push_back({number, l3_groups[static_cast<std::size_t>(number)]});
    }
    return usable;
}

bool pin_current_thread_to(std::int32_t processor) {
    GroupedProcessor grouped{};
    if (!grouped_processor_of(active_group_sizes(), processor, grouped)) return false;
    GROUP_AFFINITY affinity{};
    affinity.Mask = KAFFINITY{1} << grouped.bit;
    affinity.Group = grouped.group;
    return SetThreadGroupAffinity(GetCurrentThread(), &affinity, nullptr) != 0;
}
