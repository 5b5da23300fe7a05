// Cascane: the latency of a load by working-set size, from the L1 cache to main memory.
// One thread, pinned, walks a random cyclic chain over every line of each working set
// (or several walks of it at once, so that loads overlap; or, after another processor
// touched the set, over one line of each 128-byte pair);
// standard output is CSV, one row per size with the nanoseconds per load and the pages
// the set lay on, marked where another program kept the thread from its processor.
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
#include "platform.h"
#include "program_output.h"
#include "random_chain.h"
#include "working_sets.h"

namespace {

const char* page_name(PageKind kind) { return kind == PageKind::huge ? "huge" : "small"; }

// The whole run; its exit status.
int measure(const std::vector<std::string>& command_line) {
    const ProgramDeclaration& cascane = kCascaneDeclaration;
    if (asks_for_help(command_line)) return print_usage(cascane);
    WorkingSetArguments arguments;
    std::string error;
    if (!parse_working_set_arguments(command_line, arguments, error)) return refuse(cascane, error);
    // Read before this thread is pinned, which on Windows narrows what it reports.
    const std::vector<UsableProcessor> usable = usable_processors();
    if (arguments.owner && find_usable(usable, arguments.owner->processor) == nullptr) {
        return refuse(cascane, "logical processor " + std::to_string(arguments.owner->processor) +
                               " (--owner) is not one this process may run on");
    }
    if (find_usable(usable, arguments.processor) == nullptr || !pin_current_thread_to(arguments.processor)) {
        return refuse(cascane, "logical processor " + std::to_string(arguments.processor) +
                               " is not one this process may run on");
    }
    raise_process_priority();

    const std::uint64_t available = available_memory_bytes();
    const std::uint64_t to = arguments.to.value_or(std::max(
        default_largest_bytes(machine_l3_bytes(), available), arguments.from));
    const std::vector<std::uint64_t> sizes = working_set_sizes(arguments.from, to, arguments.steps_per_octave);
    const std::uint64_t largest = sizes.back();

    // The region, then the chain's line numbers while it is built: a sixteenth more.
    const std::uint64_t needed = largest + largest / 16;
    if (available != 0 && needed > available) {
        return fail(cascane, "the " + std::to_string(largest) + "-byte working set needs " + std::to_string(needed) +
                             " bytes of memory; " + std::to_string(available) + " are available");
    }
    // Written through now by this pinned thread, so that it lies on this processor's node.
    const PageAllocation region = allocate_pages(largest, arguments.pages);
    if (region.pages == nullptr) {
        return fail(cascane, "cannot allocate " + std::to_string(largest) + " bytes for the " +
                             std::to_string(largest) + "-byte working set");
    }
    if (!chain_scratch_available(largest)) {
        return fail(cascane, "cannot allocate " + std::to_string(chain_scratch_bytes(largest)) +
                             " bytes for the line numbers of the " + std::to_string(largest) + "-byte working set");
    }
    if (!arguments.quiet) {
        std::fprintf(stderr, "Cascane: %zu working sets from %" PRIu64 " to %" PRIu64
                     " bytes on logical processor %d, %s, TLB locality %" PRIu64 " bytes\n",
                     sizes.size(), sizes.front(), largest, arguments.processor, region.means, arguments.tlb_locality);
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

    print_csv_header(cascane, stdout);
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
        print_csv_row(stdout, "%" PRIu64 ",%.2f,%s%s", sizes[i], latency->ns_per_load, page_name(region.granted),
                      disturbed_field(latency->run_share).c_str());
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
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return finish_output(kCascaneDeclaration.name, measure({argv + 1, argv + argc})); }
