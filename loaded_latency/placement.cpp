/*
 * Pure arithmetic on values the caller has already gathered: no state is kept between calls.
 */
#include "placement.h"

#include <algorithm>

namespace {

constexpr std::uint64_t kMostLoadRegionBytes = std::uint64_t{1} << 30;

}  // namespace

std::int32_t node_of_processor(const std::vector<NumaNode>& census, std::int32_t processor) {
    for (const NumaNode& node : census) {
        if (std::find(node.processors.begin(), node.processors.end(), processor) != node.processors.end()) {
            return node.number;
        }
    }
    return 0;
}

std::uint64_t load_region_bytes(std::uint64_t node_free_bytes) {
    // Zero is tested first because a quarter of it would be a region of no bytes; the cap takes
    // over from 4 GiB free.
    return node_free_bytes == 0 ? kMostLoadRegionBytes : std::min(kMostLoadRegionBytes, node_free_bytes / 4);
}

std::optional<double> share_of_all(const std::vector<RegionShare>& regions) {
    double on_node = 0;
    std::size_t pages = 0;
    for (const RegionShare& region : regions) {
        // Even a region of zero pages makes the total unknown if its share is empty.
        if (!region.share) return std::nullopt;
        on_node += *region.share * static_cast<double>(region.pages);
        pages += region.pages;
    }
    return pages == 0 ? 1.0 : on_node / static_cast<double>(pages);
}
