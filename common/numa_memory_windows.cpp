/*
 * Lists the NUMA nodes, reports a node's free memory, hands out memory near a chosen node and
 * measures where its pages ended up, through Win32 calls. The node given to an allocation is a
 * preference, so memory may be granted and still lie elsewhere; fraction_on_node finds that out
 * afterwards from the working set. Small pages are written before they are returned, which is what
 * gives them a place to report. numa_nodes relies on node_free_bytes to tell whether a node has
 * memory.
 */
#include "numa_memory.h"

#include <windows.h>
// QueryWorkingSetEx from kernel32 (K32QueryWorkingSetEx), as on Windows 7 and later.
#define PSAPI_VERSION 2
#include <psapi.h>

#include <algorithm>
#include <vector>

#include "lock_memory_privilege_windows.h"
#include "page_nodes.h"
#include "page_touch.h"
#include "processor_groups.h"

namespace {

// QueryWorkingSetEx is asked about this many pages at a time.
constexpr std::size_t kPagesPerQuery = std::size_t{1} << 16;

std::vector<std::int32_t> active_group_sizes() {
    std::vector<std::int32_t> sizes;
    const WORD groups = GetActiveProcessorGroupCount();
    // The position in the vector is the group's number, which is how machine_number_of is given a
    // group and a bit below.
    for (WORD group = 0; group < groups; ++group) sizes.push_back(static_cast<std::int32_t>(GetActiveProcessorCount(group)));
    return sizes;
}

}  // namespace

// The node queries came with Windows 7; a system without them (Wine answers that it
// has none) reports its one node 0 by GetNumaHighestNodeNumber alone, and that node is
// the whole machine.
std::vector<NumaNode> numa_nodes() {
    const std::vector<UsableProcessor> usable = usable_processors();
    const std::vector<std::int32_t> group_sizes = active_group_sizes();
    ULONG highest = 0;
    // When the query fails, the loop still runs once, for node 0.
    if (!GetNumaHighestNodeNumber(&highest)) highest = 0;
    std::vector<NumaNode> nodes;
    for (ULONG number = 0; number <= highest; ++number) {
        const auto node = static_cast<std::int32_t>(number);
        // Memory here means free bytes at this moment, not installed memory.
        NumaNode entry{node, {}, node_free_bytes(node) > 0};
        GROUP_AFFINITY affinity{};
        if (GetNumaNodeProcessorMaskEx(static_cast<USHORT>(number), &affinity)) {
            // The mask covers one processor group, so a bit names a processor only together with
            // affinity.Group. A mask of binary 101 yields bits 0 and 2.
            for (std::uint8_t bit = 0; bit < 64; ++bit) {
                if ((affinity.Mask >> bit & 1) == 0) continue;
                const std::int32_t processor = machine_number_of(group_sizes, {affinity.Group, bit});
                // Processors this process may not run on are left out, so a node can be listed
                // with memory and no processors.
                if (find_usable(usable, processor) != nullptr) entry.processors.push_back(processor);
            }
        } else if (highest == 0) {
            // Taken only where node 0 is the sole node. With more nodes, a failed query leaves the
            // list empty, since giving each node all processors would count them repeatedly.
            for (const UsableProcessor& processor : usable) entry.processors.push_back(processor.number);
        }
        // A number Windows leaves unused has neither processors nor memory and is no node.
        if (!entry.processors.empty() || entry.has_memory) nodes.push_back(entry);
    }
    return nodes;
}

std::uint64_t node_free_bytes(std::int32_t node) {
    ULONGLONG bytes = 0;
    if (GetNumaAvailableMemoryNodeEx(static_cast<USHORT>(node), &bytes)) return bytes;
    ULONG highest = 0;
    // The machine's whole available memory stands in for the node's only when node 0 is the sole
    // node; otherwise the answer is 0, so that the same memory is not credited to several nodes.
    const bool one_node = GetNumaHighestNodeNumber(&highest) && highest == 0;
    return one_node && node == 0 ? available_memory_bytes() : 0;
}

NodeAllocation allocate_on_node(std::size_t bytes, std::int32_t node, PageKind kind) {
    const std::string preferred = ", node " + std::to_string(node) + " preferred (VirtualAllocExNuma)";
    const auto numa_node = static_cast<DWORD>(node);
    std::string small_means = "small pages" + preferred;
    if (kind == PageKind::huge) {
        // Zero means large pages are unsupported. It must be ruled out before the size is rounded
        // up, which divides by it.
        const std::size_t large_page_bytes = GetLargePageMinimum();
        if (large_page_bytes != 0 && enable_lock_memory_privilege()) {
            // Large pages are committed whole and already resident.
            void* const pages = VirtualAllocExNuma(GetCurrentProcess(), nullptr, round_up_to(bytes, large_page_bytes),
                                                   MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE, numa_node);
            if (pages != nullptr) return {pages, PageKind::huge, large_page_bytes, "MEM_LARGE_PAGES" + preferred};
        }
        // Reached when large pages are unsupported, the privilege is not granted, or the
        // allocation itself fails; the caller sees the outcome in the returned kind and in this
        // text.
        small_means = "small pages" + preferred + ": large pages or the lock-memory privilege refused";
    }
    void* const pages =
        VirtualAllocExNuma(GetCurrentProcess(), nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE, numa_node);
    if (pages == nullptr) {
        return {nullptr, PageKind::small, kSmallPageBytes, "VirtualAllocExNuma: error " + std::to_string(GetLastError())};
    }
    // Committing only reserves the right to memory; the first write makes Windows supply a
    // physical page, so without it fraction_on_node would find no resident pages.
    write_every_page(pages, bytes, kSmallPageBytes);
    return {pages, PageKind::small, kSmallPageBytes, small_means};
}

std::optional<double> fraction_on_node(const void* address, std::size_t bytes, std::size_t page_bytes,
                                       std::int32_t node) {
    // Declared outside the callback so that its storage is reused from chunk to chunk.
    std::vector<PSAPI_WORKING_SET_EX_INFORMATION> queried;
    return share_of_range_on_node(address, bytes, page_bytes, kPagesPerQuery, node,
                                  [&](std::span<void* const> pages, std::span<std::int32_t> nodes) {
        queried.assign(pages.size(), {});
        for (std::size_t i = 0; i < pages.size(); ++i) queried[i].VirtualAddress = pages[i];
        // The size is passed in bytes: a full chunk of 65536 entries of 16 bytes is 1 MiB, well
        // within a DWORD.
        if (!QueryWorkingSetEx(GetCurrentProcess(), queried.data(),
                               static_cast<DWORD>(queried.size() * sizeof(PSAPI_WORKING_SET_EX_INFORMATION)))) {
            return false;
        }
        // A page out of the working set has no node to report and counts as elsewhere.
        for (std::size_t i = 0; i < queried.size(); ++i) {
            const auto& attributes = queried[i].VirtualAttributes;
            nodes[i] = attributes.Valid != 0 ? static_cast<std::int32_t>(attributes.Node) : -1;
        }
        return true;
    });
}
