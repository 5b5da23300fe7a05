// Ballast: load latency under memory load. A latency thread chases a random chain far
// past the caches while load threads stream with a delay between lines; one CSV row per
// point, from full load to near idle, then one point without load threads. The chain and
// the load threads' buffers lie where each thread's first touch puts them, or on the
// node of --memory-node, bound; each row says what share of their pages lies on that
// node, or without it on the latency processor's.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "ballast_declaration.h"
#include "delay.h"
#include "disturbed_window.h"
#include "memory_node.h"
#include "numa_memory.h"
#include "page_touch.h"
#include "placement.h"
#include "platform.h"
#include "points.h"
#include "program_output.h"
#include "random_chain.h"
#include "threads.h"
#include "working_sets.h"
#include "x86.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Rounds down to whole MiB, so anything below one MiB reads as 0 MiB. It is for messages only;
// sizes are computed in bytes.
std::string mib(std::uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

// The whole run; its exit status.
int measure(const std::vector<std::string>& command_line) {
    const ProgramDeclaration& ballast = kBallastDeclaration;
    // Answered before anything is parsed, allocated or started.
    if (asks_for_help(command_line)) return print_usage(ballast);
    BallastArguments arguments;
    std::string error;
    std::vector<std::int32_t> usable;
    // The parser searches this list by halving and takes its last entry as the highest, so the
    // numbers must arrive in ascending order.
    for (const UsableProcessor& u : usable_processors()) usable.push_back(u.number);
    // Mistakes in the command line go through refuse, and what the machine cannot do goes through
    // fail.
    if (!parse_ballast_arguments(command_line, usable, arguments, error)) return refuse(ballast, error);
    const std::int32_t latency_processor = arguments.latency_processor;
    const std::vector<std::int32_t>& load_processors = arguments.load_processors;
    // Comes before any load thread starts, because an AVX instruction without that support would
    // end the process with an illegal instruction.
    if (!cpu_has_avx()) {
        return fail(ballast,
                    "this processor or operating system does not support AVX, which the 256-bit load kernels need");
    }

    // Comes before the calibration on the next line, so the timing of a delay turn already runs at
    // the raised priority.
    raise_process_priority();
    const std::vector<std::int32_t> delays =
        arguments.delays.empty() ? default_delay_sweep(measure_ns_per_delay_count()) : arguments.delays;

    const std::vector<NumaNode> census = numa_nodes();
    // The parser takes any whole number as a node; whether it can be used is settled here, against
    // the nodes the system reports.
    if (arguments.memory_node) {
        const std::string refusal = memory_node_refusal(census, *arguments.memory_node);
        if (!refusal.empty()) return refuse(ballast, "--memory-node " + std::to_string(*arguments.memory_node) + ": " + refusal);
    }
    // Without --memory-node this number binds nothing: it is the latency processor's own node,
    // against which the share of pages in each row is counted.
    const std::int32_t memory_node = arguments.memory_node.value_or(node_of_processor(census, latency_processor));
    const std::string on_node = arguments.memory_node ? " on node " + std::to_string(memory_node) : "";
    std::uint64_t available = arguments.memory_node ? node_free_bytes(memory_node) : available_memory_bytes();

    // Both regions are allocated once and never freed: the threads use them until the end;
    // the latency thread allocates its own.
    const std::uint64_t load_bytes = load_region_bytes(arguments.memory_node ? available : 0);
    // Each load thread gets one slice of the shared region; a result of 0 means that there is no
    // usable slice for so many threads.
    const std::uint64_t slice_bytes = load_slice_bytes(load_bytes, load_processors.size(), arguments.traffic);
    if (slice_bytes == 0) {
        return fail(ballast, "node " + std::to_string(memory_node) + " has too little memory free for " +
                                 std::to_string(load_processors.size()) + " load threads");
    }
    // These starting values matter when no node is asked for, since only pages is filled in then:
    // the page size is read again for the share of pages, and the empty means leaves the reason
    // out of the error message.
    NodeAllocation load_region{nullptr, PageKind::small, kSmallPageBytes, ""};
    if (arguments.memory_node) {
        load_region = allocate_on_node(load_bytes, memory_node, PageKind::small);
        // Takes the load region off what the chain may use. A figure of 0 is left alone, as an
        // unsigned subtraction from it would wrap round to a huge size.
        if (available != 0) available -= load_bytes;
    } else {
        // The pages are left untouched so that each load thread's first write decides where its
        // slice lies; filling them here would place them for the main thread instead.
        load_region.pages = allocate_untouched_pages(load_bytes);
    }
    if (load_region.pages == nullptr) {
        return fail(ballast, "cannot allocate the load threads' " + mib(load_bytes) + " region" + on_node +
                                 (load_region.means.empty() ? "" : ": " + load_region.means));
    }
    const std::uint64_t l3_bytes = machine_l3_bytes();
    const std::uint64_t region_bytes = default_largest_bytes(l3_bytes, available);

    // Never deleted, because the latency thread may still be using its slot when an error below
    // leaves this function.
    auto* const latency = new LatencySlot{};
    latency->processor = latency_processor;
    latency->region_bytes = region_bytes;
    // The number of chain lines that cover the smaller of the L3 and the region: with 32 MiB of L3
    // and a larger region, 32 MiB worth of lines.
    latency->refill_loads = std::min(l3_bytes, region_bytes) / kChainLineBytes;
    latency->pages_asked = arguments.pages;
    latency->tlb_locality = arguments.tlb_locality;
    latency->memory_node = arguments.memory_node;
    // The slot must be complete by now, as the thread works from it. The checks below read region,
    // position and pinned without waiting, so they rely on this call returning only after the
    // thread has set them.
    if (!start_latency_thread(*latency)) {
        return fail(ballast, "cannot start the latency thread: " + last_thread_refusal());
    }
    // Tested before position: no chain can be laid without a region, and the later message would
    // blame the wrong allocation.
    if (latency->region.pages == nullptr) {
        return fail(ballast, "cannot allocate the latency chain's " + mib(region_bytes) + " region" + on_node + ": " +
                                 latency->region.means);
    }
    if (latency->position == nullptr) {
        return fail(ballast, "cannot allocate the latency chain's " + mib(chain_scratch_bytes(region_bytes)) +
                             " of line numbers, four bytes for each line of its " + mib(region_bytes) +
                             " region while it is laid");
    }
    // Small pages in place of the huge ones asked for change what the latencies mean, so this is
    // reported even with --quiet.
    const bool fell_back = arguments.pages == PageKind::huge && latency->region.granted != PageKind::huge;
    if (!arguments.quiet || fell_back) {
        std::fprintf(stderr, "Ballast: the latency chain over %s in %s (%s), %zu load threads over %s\n",
                     mib(region_bytes).c_str(), latency->region.granted == PageKind::huge ? "huge pages" : "small pages",
                     latency->region.means.c_str(), load_processors.size(),
                     mib(slice_bytes * load_processors.size()).c_str());
    }
    if (!latency->pinned) {
        return fail(ballast,
                    "cannot pin the latency thread to logical processor " + std::to_string(latency_processor));
    }
    // The parser leaves at least one load processor, so the array is not empty; like the latency
    // slot it stays allocated for its threads.
    const std::span<LoadSlot> loads{new LoadSlot[load_processors.size()]{}, load_processors.size()};
    for (std::size_t i = 0; i < loads.size(); ++i) {
        loads[i].processor = load_processors[i];
        // Slices lie end to end without overlap: thread 0 starts at the region's first byte,
        // thread 2 two slices in.
        loads[i].slice_start = static_cast<unsigned char*>(load_region.pages) + i * slice_bytes;
        loads[i].slice_bytes = slice_bytes;
        loads[i].traffic = arguments.traffic;
    }
    if (!start_load_threads(loads)) return fail(ballast, "cannot start the load threads: " + last_thread_refusal());
    // One load thread that is not pinned ends the run, since it could wander onto the latency
    // thread's processor or share one with another load thread.
    for (const LoadSlot& slot : loads) {
        if (!slot.pinned) {
            return fail(ballast, "cannot pin a load thread to logical processor " + std::to_string(slot.processor));
        }
    }

    print_point_header(stdout);
    // Every delay with every load thread, then the idle point.
    std::vector<std::int32_t> point_delays = delays;
    // The idle point is told apart by its place, not by its delay, since 0 is also the delay of
    // full load. Delays 0,100 become 0,100,0: two points with load, then the idle one.
    point_delays.push_back(0);
    for (std::size_t point = 0; point < point_delays.size(); ++point) {
        const bool idle = point + 1 == point_delays.size();
        // For the idle point an empty view is passed; the load threads exist but take no part in
        // it.
        const std::span<LoadSlot> point_loads = idle ? loads.first(0) : loads;
        if (!arguments.quiet) {
            std::fprintf(stderr, "Ballast: point %zu of %zu, delay %d, %zu load threads\n", point + 1,
                         point_delays.size(), point_delays[point], point_loads.size());
        }
        // A point whose latency thread was kept from its processor is run again.
        const std::optional<PointFigures> figures = measure_until_clean(
            [&] { return run_point(point_loads, *latency, point_delays[point], arguments.point_ms); },
            point_run_share);
        // Empty when no try gave a figure. The run stops, but the rows of earlier points are
        // already printed.
        if (!figures) {
            return fail(ballast, "the latency thread made no load in the point's window in " +
                                 std::to_string(kMostWindowTries) +
                                 " tries: other work kept it from logical processor " +
                                 std::to_string(latency_processor));
        }
        // Asked after the point, so that pages moved while it was measured are counted.
        const std::optional<double> on_node_share =
            share_of_all({{fraction_on_node(latency->region.pages, region_bytes, latency->region.page_bytes,
                                            memory_node),
                           round_up_to(region_bytes, latency->region.page_bytes) / latency->region.page_bytes},
                          {fraction_on_node(load_region.pages, load_bytes, load_region.page_bytes, memory_node),
                           load_bytes / kSmallPageBytes}});
        // Both regions have to be answered for, or the row would give a share of only part of the
        // memory.
        if (!on_node_share) {
            return fail(ballast, "cannot read which nodes the pages of the chain and the load threads' buffers lie "
                                 "on: the system did not answer for some of them");
        }
        print_point_row(stdout, point_delays[point], point_loads.size(), *figures, *on_node_share);
        // A disturbed point still gets its row and does not change the exit status. The share is
        // dereferenced below, so is_disturbed must be false when there is none.
        if (!arguments.quiet && is_disturbed(figures->latency_run_share)) {
            std::fprintf(stderr,
                         "Ballast: at point %zu the latency thread ran at most %d%% of the window on logical processor"
                         " %d in %d tries: other work is using that processor, and the row is marked disturbed\n",
                         point + 1, static_cast<int>(*figures->latency_run_share * 100), latency_processor,
                         kMostWindowTries);
        }
    }
    return 0;
}

}  // namespace

// Skips the program's name; with no arguments the vector is empty and the defaults apply.
// finish_output receives the status once measure has returned.
int main(int argc, char** argv) { return finish_output(kBallastDeclaration.name, measure({argv + 1, argv + argc})); }
