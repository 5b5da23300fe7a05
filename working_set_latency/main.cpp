// Cascane: the latency of a load by working-set size, from the L1 cache to main memory.
// One thread, pinned, walks a random cyclic chain over every line of each working set
// (or several walks of it at once, so that loads overlap; or, after another processor
// touched the set, over one line of each 128-byte pair);
// standard output is CSV, one row per size with the nanoseconds per load and the pages
// the set lay on, marked where another program kept the thread from its processor. The
// sets lie where the thread's first write puts them, or on the node of --memory-node,
// bound; then each row also says what share of its set's pages lies on that node.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "cascane_declaration.h"
#include "disturbed_window.h"
#include "measure.h"
#include "memory_node.h"
#include "numa_memory.h"
#include "page_nodes.h"
#include "page_touch.h"
#include "platform.h"
#include "program_output.h"
#include "random_chain.h"
#include "working_sets.h"

namespace {

const char* page_name(PageKind kind) { return kind == PageKind::huge ? "huge" : "small"; }

// The one region of every set: bound to `memory_node` before its first touch, or left
// to the first write, which this thread makes, pinned, so that it lies on its processor's
// node. Either is written through now.
NodeAllocation allocate_sets(std::uint64_t bytes, PageKind kind, std::optional<std::int32_t> memory_node) {
    if (memory_node) return allocate_on_node(bytes, *memory_node, kind);
    const PageAllocation pages = allocate_pages(bytes, kind);
    return {pages.pages, pages.granted, pages.granted == PageKind::huge ? kHugePageBytes : kSmallPageBytes,
            pages.means};
}

// The whole run; its exit status.
int measure(const std::vector<std::string>& command_line) {
    const ProgramDeclaration& cascane = kCascaneDeclaration;
    if (asks_for_help(command_line)) return print_usage(cascane);
    WorkingSetArguments arguments;
    std::string error;
    if (!parse_working_set_arguments(command_line, arguments, error)) return refuse(cascane, error);
    // Read before this thread is pinned, which on Windows narrows what it reports.
    const std::vector<UsableProcessor> usable = usable_processors();
    const std::optional<std::int32_t> memory_node = arguments.memory_node;
    if (memory_node) {
        const std::string refusal = memory_node_refusal(numa_nodes(), *memory_node);
        if (!refusal.empty()) {
            return refuse(cascane, "--memory-node " + std::to_string(*memory_node) + ": " + refusal);
        }
    }
    if (arguments.owner && find_usable(usable, arguments.owner->processor) == nullptr) {
        return refuse(cascane, "logical processor " + std::to_string(arguments.owner->processor) +
                               " (--owner) is not one this process may run on");
    }
    if (find_usable(usable, arguments.processor) == nullptr || !pin_current_thread_to(arguments.processor)) {
        return refuse(cascane, "logical processor " + std::to_string(arguments.processor) +
                               " is not one this process may run on");
    }
    raise_process_priority();

    // On a node the region alone lies there; the line numbers lie anywhere and are asked
    // for on their own below.
    const std::string on_node = memory_node ? " on node " + std::to_string(*memory_node) : "";
    const std::uint64_t available = memory_node ? node_free_bytes(*memory_node) : available_memory_bytes();
    const std::uint64_t to = arguments.to.value_or(std::max(
        default_largest_bytes(machine_l3_bytes(), available), arguments.from));
    const std::vector<std::uint64_t> sizes = working_set_sizes(arguments.from, to, arguments.steps_per_octave);
    const std::uint64_t largest = sizes.back();

    // The region, then the chain's line numbers while it is built: a sixteenth more.
    const std::uint64_t needed = memory_node ? largest : largest + largest / 16;
    if (available != 0 && needed > available) {
        return fail(cascane, "the " + std::to_string(largest) + "-byte working set needs " + std::to_string(needed) +
                             " bytes of memory" + on_node + "; " + std::to_string(available) + " are available");
    }
    const NodeAllocation region = allocate_sets(largest, arguments.pages, memory_node);
    if (region.pages == nullptr) {
        return fail(cascane, "cannot allocate " + std::to_string(largest) + " bytes" + on_node + " for the " +
                             std::to_string(largest) + "-byte working set" +
                             (memory_node ? ": " + region.means : std::string()));
    }
    if (!chain_scratch_available(largest)) {
        return fail(cascane, "cannot allocate " + std::to_string(chain_scratch_bytes(largest)) +
                             " bytes for the line numbers of the " + std::to_string(largest) + "-byte working set");
    }
    if (!arguments.quiet) {
        std::fprintf(stderr, "Cascane: %zu working sets from %" PRIu64 " to %" PRIu64
                     " bytes on logical processor %d, %s, TLB locality %" PRIu64 " bytes\n",
                     sizes.size(), sizes.front(), largest, arguments.processor, region.means.c_str(),
                     arguments.tlb_locality);
        if (arguments.chains > 1) {
            std::fprintf(stderr, "Cascane: %d walks of each chain at once, from starts spread around its lap;"
                         " each row is the time per load of them all\n", arguments.chains);
        }
        if (arguments.owner) {
            std::fprintf(stderr, "Cascane: before each timed lap logical processor %d %s every line; the walk takes"
                         " the first line of each 128-byte pair, half the set's lines\n",
                         arguments.owner->processor, arguments.owner->access == OwnerAccess::write ? "writes" : "reads");
        }
    }

    print_csv_header(cascane, stdout, memory_node ? kPagesOnNodeColumn : "");
    std::size_t misplaced = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::optional<TimedWalk> latency =
            arguments.owner ? measure_owned_working_set(region.pages, sizes[i], arguments.tlb_locality, *arguments.owner)
                            : measure_chains_working_set(region.pages, sizes[i], arguments.tlb_locality,
                                                         static_cast<std::size_t>(arguments.chains));
        if (!latency && arguments.owner) {
            return fail(cascane, "cannot start the thread of logical processor " +
                                 std::to_string(arguments.owner->processor) + " (--owner)");
        }
        if (!latency) {
            return fail(cascane, "cannot allocate " + std::to_string(chain_scratch_bytes(sizes[i])) +
                                 " bytes for the line numbers of the " + std::to_string(sizes[i]) +
                                 "-byte working set");
        }
        std::string on_node_field;
        if (memory_node) {
            // Asked after the walk, so that pages moved while it was timed are counted.
            const std::optional<double> share =
                fraction_on_node(region.pages, sizes[i], region.page_bytes, *memory_node);
            if (!share) {
                return fail(cascane, "cannot read which nodes the pages of the " + std::to_string(sizes[i]) +
                                     "-byte working set lie on: the system did not answer for some of them");
            }
            if (*share < 1) ++misplaced;
            on_node_field = "," + pages_on_node_field(*share);
        }
        print_csv_row(stdout, "%" PRIu64 ",%.2f,%s%s%s", sizes[i], latency->ns_per_load, page_name(region.granted),
                      on_node_field.c_str(), disturbed_field(latency->run_share).c_str());
        if (!arguments.quiet && is_disturbed(latency->run_share)) {
            std::fprintf(stderr,
                         "Cascane: the walk of %" PRIu64 " bytes ran at most %d%% of its time on logical processor %d"
                         " in %d tries: other work is using that processor, and the row is marked disturbed\n",
                         sizes[i], static_cast<int>(*latency->run_share * 100), arguments.processor, kMostWindowTries);
        }
        if (!arguments.quiet) {
            std::fprintf(stderr, "Cascane: %" PRIu64 " bytes, %.2f ns per load (%zu of %zu)\n", sizes[i],
                         latency->ns_per_load, i + 1, sizes.size());
        }
    }
    if (misplaced > 0 && !arguments.quiet) {
        std::fprintf(stderr, "Cascane: %zu of %zu working sets had pages elsewhere than node %d after their walk;"
                     " their rows say so (pages_on_node below 1)\n", misplaced, sizes.size(), *memory_node);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return finish_output(kCascaneDeclaration.name, measure({argv + 1, argv + argc})); }
