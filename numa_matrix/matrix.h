// The matrix's shape and its output: which nodes are rows and columns, the order the
// cells are measured in, each stream's part of the bandwidth bytes, and the CSV rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mixes.h"
#include "numa_memory.h"
#include "platform.h"

// Rows are processor nodes, with the usable processors that run a row's threads;
// columns are memory nodes.
struct MatrixNodes {
    std::vector<NumaNode> processor_nodes;
    std::vector<std::int32_t> memory_nodes;
};

// The rows and columns of `census`: the listed ones, or, where a list is empty, every
// node with a usable processor and every node with memory. False with `error` set when
// a listed node has none, or when the matrix would have no row or no column.
bool choose_matrix_nodes(const std::vector<NumaNode>& census, const std::vector<std::int32_t>& listed_processor_nodes,
                         const std::vector<std::int32_t>& listed_memory_nodes, MatrixNodes& chosen,
                         std::string& error);

// One past the highest node number of `census`: no list may name a node past it.
std::int32_t node_count(const std::vector<NumaNode>& census);

struct CellPlace {
    std::int32_t processor_node;
    std::int32_t memory_node;
};

// The cells in the order measured: a memory node's region is had and its chain laid
// once, then every processor node loads from it before the next memory node's turn.
std::vector<CellPlace> cell_order(const MatrixNodes& nodes);

// Where a memory node's region holds the chain (from its start) and the streams' bytes,
// and how large it is: streams that only read share the chain's bytes; streams that
// store lie past them, from the next 4 KiB, so that the chain stays as it was laid.
struct RegionLayout {
    std::uint64_t streams_offset;
    std::uint64_t region_bytes;
};
RegionLayout region_layout(Mix traffic, std::uint64_t latency_bytes, std::uint64_t bandwidth_bytes);

// The free bytes of a memory node that the chain's default size is chosen within: all of
// `free_bytes` where the streams share the chain's bytes, else what the streams leave
// (0, unknown, stays 0).
std::uint64_t chain_room_bytes(Mix traffic, std::uint64_t free_bytes, std::uint64_t bandwidth_bytes);

// A stream's part of `bandwidth_bytes` shared by `streams`: an equal share in
// whole 4 KiB steps; 0 when the share holds no step.
std::uint64_t stream_part_bytes(std::uint64_t bandwidth_bytes, std::size_t streams);
constexpr std::uint64_t kStreamStepBytes = 4096;

struct Cell {
    CellPlace place;
    Mix traffic;  // the streams'
    double latency_ns;
    double bandwidth_mib_s;  // every load and store once, as Ravelin counts them
    double pages_on_node;    // 0 to 1
    PageKind pages;          // as the region was had
    // The lesser of the latency walk's share and the least of the streams'
    // (disturbed_window.h); empty where the system keeps no count.
    std::optional<double> run_share = std::nullopt;
};

// A cell as its CSV row, without the line end: the traffic's name, nanoseconds with two
// decimals, MiB/s a whole number, the fraction of pages on the node with three, rounded down, the pages
// had, and the disturbed end when either window never ran clean.
std::string cell_row(const Cell& cell);
