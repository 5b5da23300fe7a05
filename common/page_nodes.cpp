/*
 * Turns a byte range into the pages it touches, asks a caller's query for their nodes chunk by
 * chunk, and formats the resulting share for printing. One refused chunk discards the whole count.
 */
#include "page_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

std::optional<double> share_of_range_on_node(const void* address, std::size_t bytes, std::size_t page_bytes,
                                             std::size_t chunk, std::int32_t node, const PageNodeQuery& nodes_of) {
    if (bytes == 0) return 1.0;
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t first_page = start / page_bytes * page_bytes;
    // Counts from the first byte's page to the last byte's: 64 bytes from offset 4064 end at 4127,
    // so with 4096-byte pages they touch two.
    const std::size_t page_count = (start + bytes - 1) / page_bytes - start / page_bytes + 1;
    std::vector<void*> pages;
    std::vector<std::int32_t> nodes;
    std::size_t on_node = 0;
    // The step is the size set in this round, so `chunk` must be above zero or the loop never
    // ends.
    for (std::size_t done = 0; done < page_count; done += pages.size()) {
        pages.resize(std::min(chunk, page_count - done));
        for (std::size_t i = 0; i < pages.size(); ++i) {
            pages[i] = reinterpret_cast<void*>(first_page + (done + i) * page_bytes);
        }
        nodes.assign(pages.size(), -1);
        if (!nodes_of(pages, nodes)) return std::nullopt;
        on_node += static_cast<std::size_t>(std::count(nodes.begin(), nodes.end(), node));
    }
    return static_cast<double>(on_node) / static_cast<double>(page_count);
}

std::string pages_on_node_field(double share) {
    // The margin keeps a share such as 0.95 from losing a thousandth to binary rounding.
    char field[16];
    // Cut down before printing, because %.3f alone would turn 0.9996 into 1.000.
    std::snprintf(field, sizeof field, "%.3f", std::floor(share * 1000 + 1e-9) / 1000);
    return field;
}
