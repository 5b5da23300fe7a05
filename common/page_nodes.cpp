#include "page_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

std::optional<double> share_of_pages_on_node(std::size_t page_count, std::size_t chunk, std::int32_t node,
                                             const PageNodeQuery& nodes_of) {
    if (page_count == 0) return 1.0;
    std::vector<std::int32_t> nodes;
    std::size_t on_node = 0;
    for (std::size_t done = 0; done < page_count; done += nodes.size()) {
        nodes.assign(std::min(chunk, page_count - done), -1);
        if (!nodes_of(done, nodes)) return std::nullopt;
        on_node += static_cast<std::size_t>(std::count(nodes.begin(), nodes.end(), node));
    }
    return static_cast<double>(on_node) / static_cast<double>(page_count);
}

std::string pages_on_node_field(double share) {
    // The margin keeps a share such as 0.95 from losing a thousandth to binary rounding.
    char field[16];
    std::snprintf(field, sizeof field, "%.3f", std::floor(share * 1000 + 1e-9) / 1000);
    return field;
}
