// Meridel: latency and bandwidth from every NUMA node's processors to every node's
// memory, the streams reading or moving a mix of reads and writes (--traffic). Per
// memory node a region bound to it carries the random chain and the streams' parts;
// every processor node then walks the chain from its first usable processor and
// streams with all of its processors. Standard output is CSV, one row
// per cell in the order measured.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.h"
#include "disturbed_window.h"
#include "matrix.h"
#include "measure.h"
#include "meridel_declaration.h"
#include "numa_memory.h"
#include "platform.h"
#include "program_output.h"
#include "random_chain.h"
#include "working_sets.h"
#include "x86.h"

namespace {

// The chain's and the streams' bytes on one memory node; the region holds both.
struct NodeRegionPlan {
    std::int32_t node;
    std::uint64_t latency_bytes;
    RegionLayout layout;
};

// A share as a whole per cent, for the progress line; 100 where no count is kept.
int share_percent(std::optional<double> share) { return static_cast<int>(share.value_or(1) * 100); }

std::string node_bytes(std::int32_t node, std::uint64_t bytes) {
    return std::to_string(bytes) + " bytes of node " + std::to_string(node) + "'s memory";
}

// The whole run; its exit status.
int measure(const std::vector<std::string>& command_line) {
    const ProgramDeclaration& meridel = kMeridelDeclaration;
    if (asks_for_help(command_line)) return print_usage(meridel);
    const std::vector<NumaNode> census = numa_nodes();
    MeridelArguments arguments;
    std::string error;
    if (!parse_meridel_arguments(command_line, node_count(census), arguments, error)) return refuse(meridel, error);
    MatrixNodes nodes;
    if (!choose_matrix_nodes(census, arguments.processor_nodes, arguments.memory_nodes, nodes, error)) {
        return refuse(meridel, error);
    }
    for (const NumaNode& row : nodes.processor_nodes) {
        if (stream_part_bytes(arguments.bandwidth_bytes, row.processors.size()) == 0) {
            return refuse(meridel, "--bandwidth-bytes " + std::to_string(arguments.bandwidth_bytes) + " gives the " +
                                   std::to_string(row.processors.size()) + " streams of node " +
                                   std::to_string(row.number) + " less than " + std::to_string(kStreamStepBytes) +
                                   " bytes each");
        }
    }
    if (!cpu_has_avx()) {
        return fail(meridel,
                    "this processor or operating system does not support AVX, which the 256-bit kernels need");
    }

    // Every node's memory is checked before anything is measured, so that a node that
    // cannot hold its region stops the run before its first row.
    const std::uint64_t l3_bytes = machine_l3_bytes();
    std::vector<NodeRegionPlan> plans;
    for (const std::int32_t node : nodes.memory_nodes) {
        const std::uint64_t free = node_free_bytes(node);
        const std::uint64_t room = chain_room_bytes(arguments.traffic, free, arguments.bandwidth_bytes);
        const std::uint64_t latency_bytes =
            arguments.latency_bytes.value_or(std::max(default_largest_bytes(l3_bytes, room), kLeastLatencyBytes));
        const RegionLayout layout = region_layout(arguments.traffic, latency_bytes, arguments.bandwidth_bytes);
        if (free != 0 && layout.region_bytes > free) {
            return fail(meridel, "cannot have " + node_bytes(node, layout.region_bytes) + ": " +
                                 std::to_string(free) + " bytes are free on it");
        }
        plans.push_back({node, latency_bytes, layout});
    }
    raise_process_priority();

    const std::vector<CellPlace> order = cell_order(nodes);
    print_csv_header(meridel, stdout);
    // A memory node's region is had and its chain laid when its first cell comes up;
    // the order keeps every cell of a memory node together.
    const NodeRegionPlan* plan = nullptr;
    NodeAllocation region{};
    const void* chain = nullptr;
    for (std::size_t done = 0; done < order.size(); ++done) {
        const CellPlace place = order[done];
        if (plan == nullptr || plan->node != place.memory_node) {
            plan = &*std::find_if(plans.begin(), plans.end(),
                                  [&](const NodeRegionPlan& p) { return p.node == place.memory_node; });
            region = allocate_on_node(plan->layout.region_bytes, plan->node, arguments.pages);
            if (region.pages == nullptr) {
                return fail(meridel,
                            "cannot have " + node_bytes(plan->node, plan->layout.region_bytes) + ": " + region.means);
            }
            // With --quiet the rows' pages column says which pages were had.
            if (!arguments.quiet) {
                std::fprintf(stderr, "Meridel: memory node %d: %" PRIu64 " bytes in %s; the chain over %" PRIu64
                             " bytes (TLB locality %" PRIu64 " bytes), the %s streams over %" PRIu64
                             " from byte %" PRIu64 "\n",
                             plan->node, plan->layout.region_bytes, region.means.c_str(), plan->latency_bytes,
                             arguments.tlb_locality, mix_name(arguments.traffic), arguments.bandwidth_bytes,
                             plan->layout.streams_offset);
            }
            chain = build_random_chain(region.pages, plan->latency_bytes, kChainSeed, arguments.tlb_locality);
            if (chain == nullptr) {
                return fail(meridel, "cannot allocate " + std::to_string(chain_scratch_bytes(plan->latency_bytes)) +
                                     " bytes for the line numbers of node " + std::to_string(plan->node) + "'s chain");
            }
        }
        const NumaNode& row = *std::find_if(nodes.processor_nodes.begin(), nodes.processor_nodes.end(),
                                            [&](const NumaNode& n) { return n.number == place.processor_node; });
        const std::optional<TimedWalk> latency =
            chain_latency(chain, plan->latency_bytes / kChainLineBytes, row.processors.front(), error);
        if (!latency) return fail(meridel, error);
        const std::optional<StreamBandwidth> bandwidth = stream_bandwidth(
            arguments.traffic, static_cast<unsigned char*>(region.pages) + plan->layout.streams_offset,
            stream_part_bytes(arguments.bandwidth_bytes, row.processors.size()), row.processors, error);
        if (!bandwidth) return fail(meridel, error);
        // Asked after the cell, so that pages moved while it was measured are counted.
        const std::optional<double> on_node =
            fraction_on_node(region.pages, plan->layout.region_bytes, region.page_bytes, plan->node);
        if (!on_node) {
            return fail(meridel, "cannot read which nodes the pages of memory node " + std::to_string(plan->node) +
                                 "'s region lie on: the system did not answer for some of them");
        }
        const Cell cell = measured_cell(place, arguments.traffic, *latency, *bandwidth, *on_node, region.granted);
        print_csv_row(stdout, "%s", cell_row(cell).c_str());
        if (!arguments.quiet && is_disturbed(cell.run_share)) {
            std::fprintf(stderr,
                         "Meridel: processor node %d to memory node %d: the latency walk ran %d%% and a stream"
                         " as little as %d%% of its time on node %d's processors, the best of %d tries each: other"
                         " work is using them, and the row is marked disturbed\n",
                         place.processor_node, place.memory_node, share_percent(latency->run_share),
                         share_percent(bandwidth->least_run_share), place.processor_node, kMostWindowTries);
        }
        if (!arguments.quiet) {
            std::fprintf(stderr, "Meridel: processor node %d to memory node %d: %.2f ns, %.0f MiB/s %s (%zu of %zu)\n",
                         place.processor_node, place.memory_node, cell.latency_ns, cell.bandwidth_mib_s,
                         mix_name(cell.traffic), done + 1, order.size());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return finish_output(kMeridelDeclaration.name, measure({argv + 1, argv + argc})); }
