// NUMA nodes and memory placed on one of them: the census of nodes with their usable
// processors and memory, a region bound to a node before its first touch, and the
// share of its pages that lie there. numa_memory_linux.cpp provides them from libnuma
// and sysfs, numa_memory_windows.cpp from Windows' NUMA services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

// One node: the processors of it that this process may run on, in usable_processors()'
// numbering, ascending (none for a memory-only node, or one whose processors the process
// may not use), and whether the system lists memory on it.
struct NumaNode {
    std::int32_t number;
    std::vector<std::int32_t> processors;
    bool has_memory;
};

// Every node the system reports, ascending by number. A system without NUMA support
// is one node 0 with every usable processor and all the memory.
std::vector<NumaNode> numa_nodes();

// The memory the node could hand out now; 0 when the system cannot say.
std::uint64_t node_free_bytes(std::int32_t node);

struct NodeAllocation {
    void* pages;           // nullptr when the system refuses the memory
    PageKind granted;      // huge only when every page is one
    std::size_t page_bytes;
    std::string means;     // how the pages were had, for the user; why, when refused
};

// `bytes` of zeroed memory placed on `node` before any page of it is touched (Linux:
// bound, strictly; Windows: the node preferred), then written through by the calling
// thread so that every page is had now. Huge pages are asked for as 2 MiB pages where
// the node has them; otherwise small pages, and `means` says why. Never released.
NodeAllocation allocate_on_node(std::size_t bytes, std::int32_t node, PageKind kind);

// The fraction of the pages of `page_bytes` holding any of the `bytes` bytes from
// `address` that lie on `node` now; pages the system reports on no node count as
// elsewhere. Nothing when the system cannot say where some of them lie.
std::optional<double> fraction_on_node(const void* address, std::size_t bytes, std::size_t page_bytes,
                                       std::int32_t node);
