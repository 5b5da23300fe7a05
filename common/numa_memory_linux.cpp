#include "numa_memory.h"

#include <numa.h>
#include <numaif.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "page_nodes.h"
#include "page_touch.h"
#include "processor_numbering.h"
#include "sysfs_nodes.h"
#include "sysfs_topology.h"

namespace {

constexpr const char* kSystemRoot = "/sys/devices/system";

// move_pages is asked about this many pages at a time, so that its arrays stay small.
constexpr std::size_t kPagesPerQuery = std::size_t{1} << 16;

bool has_numa() { return numa_available() >= 0; }

// The 2 MiB pages set aside on `node` and not yet handed out: a fault on a bound
// mapping of reserved huge pages that the node lacks kills the process, so they are
// counted before any is asked for.
std::uint64_t free_reserved_huge_pages(std::int32_t node) {
    std::ifstream file(std::string(kSystemRoot) + "/node/node" + std::to_string(node) +
                       "/hugepages/hugepages-2048kB/free_hugepages");
    std::uint64_t pages = 0;
    return file >> pages ? pages : 0;
}

// Binds the untouched mapping to `node` alone; MPOL_MF_STRICT makes the call fail
// rather than leave a page elsewhere. An empty string on success, else the reason.
std::string bind_to_node(void* pages, std::size_t bytes, std::int32_t node) {
    const std::unique_ptr<bitmask, void (*)(bitmask*)> nodes(numa_allocate_nodemask(), numa_bitmask_free);
    if (node < 0 || static_cast<unsigned>(node) >= nodes->size) return "the kernel knows no node " + std::to_string(node);
    numa_bitmask_setbit(nodes.get(), static_cast<unsigned>(node));
    if (mbind(pages, bytes, MPOL_BIND, nodes->maskp, nodes->size + 1, MPOL_MF_STRICT) == 0) return "";
    return std::string("mbind: ") + std::strerror(errno);
}

void* map_anonymous(std::size_t bytes, int extra_flags) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

// Maps, binds and writes through; the mapping is released when the binding is refused.
NodeAllocation bound_pages(std::size_t bytes, std::int32_t node, PageKind kind, std::string means) {
    const bool huge = kind == PageKind::huge;
    const std::size_t page_bytes = huge ? kHugePageBytes : kSmallPageBytes;
    const std::size_t mapped = round_up_to(bytes, page_bytes);
    void* const pages = map_anonymous(mapped, huge ? MAP_HUGETLB : 0);
    if (pages == nullptr) return {nullptr, kind, page_bytes, std::string("mmap: ") + std::strerror(errno)};
    // Where the kernel makes every mapping transparent huge pages, small ones must be asked for.
    if (!huge) madvise(pages, mapped, MADV_NOHUGEPAGE);
    const std::string refused = bind_to_node(pages, mapped, node);
    if (!refused.empty()) {
        munmap(pages, mapped);
        return {nullptr, kind, page_bytes, refused};
    }
    write_every_page(pages, mapped, page_bytes);
    return {pages, kind, page_bytes, means};
}

}  // namespace

std::vector<NumaNode> numa_nodes() {
    const std::vector<ProcessorPlace> places = read_processor_places(kSystemRoot);
    return read_sysfs_nodes(kSystemRoot, linux_numbers_in_programs_order(places), usable_processors());
}

std::uint64_t node_free_bytes(std::int32_t node) {
    long long free = 0;
    if (!has_numa()) return available_memory_bytes();
    return numa_node_size64(node, &free) < 0 || free < 0 ? 0 : static_cast<std::uint64_t>(free);
}

NodeAllocation allocate_on_node(std::size_t bytes, std::int32_t node, PageKind kind) {
    const std::string on_node = " bound to node " + std::to_string(node) + " (MPOL_BIND, strict)";
    if (!has_numa()) {
        const PageAllocation pages = allocate_pages(bytes, kind);
        return {pages.pages, pages.granted, pages.granted == PageKind::huge ? kHugePageBytes : kSmallPageBytes,
                std::string(pages.means) + ", unbound: this kernel has no NUMA support"};
    }
    if (kind == PageKind::huge) {
        const std::uint64_t needed = round_up_to(bytes, kHugePageBytes) / kHugePageBytes;
        const std::uint64_t reserved = free_reserved_huge_pages(node);
        if (reserved >= needed) return bound_pages(bytes, node, PageKind::huge, "MAP_HUGETLB" + on_node);
        return bound_pages(bytes, node, PageKind::small,
                           "small pages" + on_node + ": node " + std::to_string(node) + " has " +
                               std::to_string(reserved) + " free reserved 2 MiB pages of the " +
                               std::to_string(needed) + " needed");
    }
    return bound_pages(bytes, node, PageKind::small, "small pages" + on_node);
}

std::optional<double> fraction_on_node(const void* address, std::size_t bytes, std::size_t page_bytes,
                                       std::int32_t node) {
    if (bytes != 0 && !has_numa()) return node == 0 ? 1 : 0;
    std::vector<int> status;
    return share_of_range_on_node(address, bytes, page_bytes, kPagesPerQuery, node,
                                  [&](std::span<void* const> pages, std::span<std::int32_t> nodes) {
        // With no target nodes, move_pages only reports each page's node (a negative
        // error code for a page it cannot place), and moves nothing.
        status.assign(pages.size(), -1);
        if (numa_move_pages(0, pages.size(), const_cast<void**>(pages.data()), nullptr, status.data(), 0) != 0) {
            return false;
        }
        std::copy(status.begin(), status.end(), nodes.begin());
        return true;
    });
}
