/*
 * Turns the census of nodes into the matrix's rows and columns, sizes the memory each column
 * needs, and formats a measured cell. The choice of nodes comes first, and cell_order then works
 * from its result. The size functions are plain arithmetic on bytes, and they share one test of
 * whether a mix stores, so that the room left for the chain and the place of the streams agree.
 */
#include "matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "disturbed_window.h"
#include "page_nodes.h"

namespace {

// The pointer leads into `census` and lasts only as long as that vector is unchanged; null means a
// number the census lacks, such as a gap.
const NumaNode* find_node(const std::vector<NumaNode>& census, std::int32_t number) {
    for (const NumaNode& node : census) {
        if (node.number == number) return &node;
    }
    return nullptr;
}

// Every mix but reads stores into the streams' parts.
bool streams_store(Mix traffic) { return traffic != Mix::Read; }

}  // namespace

// Gaps count too: nodes 0, 1, 2, 3 and 5 give 6, not 5. An empty census gives 0.
std::int32_t node_count(const std::vector<NumaNode>& census) {
    std::int32_t count = 0;
    for (const NumaNode& node : census) count = std::max(count, node.number + 1);
    return count;
}

bool choose_matrix_nodes(const std::vector<NumaNode>& census, const std::vector<std::int32_t>& listed_processor_nodes,
                         const std::vector<std::int32_t>& listed_memory_nodes, MatrixNodes& chosen,
                         std::string& error) {
    // Only `chosen` is reset here. `error` must come in empty, because the final result is read
    // from it.
    chosen = {};
    for (const std::int32_t number : listed_processor_nodes) {
        const NumaNode* node = find_node(census, number);
        if (node == nullptr || node->processors.empty()) {
            error = "node " + std::to_string(number) + " has no processor this process may run on";
            return false;
        }
        chosen.processor_nodes.push_back(*node);
    }
    for (const std::int32_t number : listed_memory_nodes) {
        const NumaNode* node = find_node(census, number);
        if (node == nullptr || !node->has_memory) {
            error = "node " + std::to_string(number) + " has no memory";
            return false;
        }
        chosen.memory_nodes.push_back(number);
    }
    // Each empty list is filled from the census on its own, so listed rows can go with every
    // memory column.
    for (const NumaNode& node : census) {
        if (listed_processor_nodes.empty() && !node.processors.empty()) chosen.processor_nodes.push_back(node);
        if (listed_memory_nodes.empty() && node.has_memory) chosen.memory_nodes.push_back(node.number);
    }
    if (chosen.processor_nodes.empty()) error = "no node has a processor this process may run on";
    else if (chosen.memory_nodes.empty()) error = "no node has memory";
    return error.empty();
}

std::vector<CellPlace> cell_order(const MatrixNodes& nodes) {
    std::vector<CellPlace> order;
    for (const std::int32_t memory_node : nodes.memory_nodes) {
        for (const NumaNode& processor_node : nodes.processor_nodes) order.push_back({processor_node.number, memory_node});
    }
    return order;
}

RegionLayout region_layout(Mix traffic, std::uint64_t latency_bytes, std::uint64_t bandwidth_bytes) {
    if (!streams_store(traffic)) return {0, std::max(latency_bytes, bandwidth_bytes)};
    // Rounds up to a whole step: 4097 becomes 8192, while 4096 stays as it is.
    const std::uint64_t offset = (latency_bytes + kStreamStepBytes - 1) / kStreamStepBytes * kStreamStepBytes;
    return {offset, offset + bandwidth_bytes};
}

std::uint64_t chain_room_bytes(Mix traffic, std::uint64_t free_bytes, std::uint64_t bandwidth_bytes) {
    // The min keeps the unsigned subtraction from wrapping: 1 MiB free with 2 MiB of streams gives
    // 0.
    return streams_store(traffic) ? free_bytes - std::min(free_bytes, bandwidth_bytes) : free_bytes;
}

std::uint64_t stream_part_bytes(std::uint64_t bandwidth_bytes, std::size_t streams) {
    // The divisions drop their remainders in turn: 1 GiB over 15 streams is 71582788 bytes, or
    // 17476 whole steps, which is 71581696 bytes.
    return streams == 0 ? 0 : bandwidth_bytes / streams / kStreamStepBytes * kStreamStepBytes;
}

std::string cell_row(const Cell& cell) {
    char row[160];
    // std::round takes halves away from zero, so 71234.5 prints as 71235; %.0f alone can round
    // such a tie to the even 71234.
    std::snprintf(row, sizeof row, "%d,%d,%s,%.2f,%.0f,%s,%s", cell.place.processor_node, cell.place.memory_node,
                  mix_name(cell.traffic), cell.latency_ns, std::round(cell.bandwidth_mib_s),
                  pages_on_node_field(cell.pages_on_node).c_str(), cell.pages == PageKind::huge ? "huge" : "small");
    return row + disturbed_field(cell.run_share);
}
