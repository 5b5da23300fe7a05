// The share of a region's pages that lie on one NUMA node, from the system's answer for
// a chunk of pages at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

// Fills nodes[i] with the node of the page that begins at pages[i] (negative for a page
// on no node) and returns true, or returns false when the system cannot answer for the chunk.
using PageNodeQuery = std::function<bool(std::span<void* const> pages, std::span<std::int32_t> nodes)>;

// The share of the pages of `page_bytes` holding any of the `bytes` bytes from `address`
// that lie on `node` (1 for none), asked `chunk` pages at a time; pages on no node count
// as elsewhere. Nothing when any chunk went unanswered: then where the pages lie is not
// known, and counting them elsewhere would call them misplaced.
std::optional<double> share_of_range_on_node(const void* address, std::size_t bytes, std::size_t page_bytes,
                                             std::size_t chunk, std::int32_t node, const PageNodeQuery& nodes_of);

// A share of pages as the programs print it: three decimals, rounded down, so that a
// region with a single page elsewhere never reads 1.000.
std::string pages_on_node_field(double share);

// The column of that share, as a program appends it to its CSV header where it places
// its memory on a node asked for.
constexpr const char* kPagesOnNodeColumn = ",pages_on_node";
