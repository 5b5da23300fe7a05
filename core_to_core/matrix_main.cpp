// Tesselot: the one-way time of a counter hand-off between every pair of logical
// processors, as CSV on standard output: one row per pair with both processors, their
// L3 groups and the median, least and percentiles of its samples in nanoseconds, and
// under --home-node where its counter page lay.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "disturbed_window.h"
#include "matrix.h"
#include "matrix_arguments.h"
#include "numa_memory.h"
#include "page_nodes.h"
#include "ping_pong.h"
#include "platform.h"
#include "program_output.h"
#include "tesselot_declaration.h"

namespace {

// Pairs done and the time left at the pace so far: one updating line on a terminal,
// a line at every tenth of the way otherwise.
void report_progress(std::size_t done_before, std::size_t done, std::size_t total, std::int64_t elapsed_ns,
                     bool terminal) {
    // Whole-number division gives the tenth reached: of 66 pairs, going from 6 to 7 moves 60 / 66
    // = 0 to 70 / 66 = 1 and prints. A round that passes several tenths still prints one line.
    const bool tenth_reached = done * 10 / total != done_before * 10 / total;
    if (!terminal && !tenth_reached) return;
    // The mean time per finished pair times the pairs left, rounded to a second: 10 of 40 pairs in
    // 5 s leaves 30 at 0.5 s, so 15 s. `done` must not be zero.
    const auto seconds_left = static_cast<long long>(
        static_cast<double>(elapsed_ns) / static_cast<double>(done) * static_cast<double>(total - done) / 1e9 + 0.5);
    // On a terminal the carriage return goes back over the previous line, and the trailing spaces
    // cover what is left of a slightly longer one.
    std::cerr << (terminal ? "\r" : "") << "Tesselot: " << done << " of " << total << " pairs, about "
              << seconds_left << " s left" << (terminal ? "   " : "\n");
    if (terminal && done == total) std::cerr << "\n";
    std::cerr.flush();
}

// The whole run; its exit status.
int measure(const std::vector<std::string>& command_line) {
    const ProgramDeclaration& tesselot = kTesselotDeclaration;
    if (asks_for_help(command_line)) return print_usage(tesselot);
    const std::vector<UsableProcessor> usable = usable_processors();
    // No list may name a processor past the machine's: every usable one is below this.
    const std::int32_t processor_count = usable.empty() ? 0 : usable.back().number + 1;
    MatrixArguments arguments;
    std::string error;
    if (!parse_matrix_arguments(command_line, processor_count, arguments, error)) return refuse(tesselot, error);

    std::vector<UsableProcessor> chosen = usable;
    if (!arguments.processors.empty()) {
        chosen.clear();
        for (const std::int32_t processor : arguments.processors) {
            const UsableProcessor* found = find_usable(usable, processor);
            if (found == nullptr) {
                return refuse(tesselot, "logical processor " + std::to_string(processor) +
                                        " is not one this process may run on");
            }
            chosen.push_back(*found);
        }
    }
    if (chosen.size() < 2) return refuse(tesselot, "a matrix needs at least two logical processors");
    if (arguments.home_node) {
        const std::vector<NumaNode> nodes = numa_nodes();
        const bool found = std::any_of(nodes.begin(), nodes.end(), [&](const NumaNode& node) {
            return node.number == *arguments.home_node && node.has_memory;
        });
        if (!found) {
            return refuse(tesselot, "NUMA node " + std::to_string(*arguments.home_node) +
                                    " is not a node of this machine with memory");
        }
    }

    raise_process_priority();
    const std::optional<double> ticks_per_ns = calibrate_tsc_on(chosen.front().number);
    if (!ticks_per_ns) {
        return fail(tesselot, "cannot start the thread that calibrates the time-stamp counter");
    }

    const std::vector<ProcessorPair> schedule = pair_schedule(chosen);
    // The counters' pages: bound to the home node before any is touched, or each left to
    // the first write of its first processor's thread.
    std::optional<NodeAllocation> home;
    std::vector<PairLines> lines;
    if (arguments.home_node) {
        home = allocate_on_node(pair_pages_bytes(schedule), *arguments.home_node, PageKind::small);
        if (home->pages != nullptr) lines = lay_pair_lines(schedule, static_cast<unsigned char*>(home->pages));
    } else {
        lines = allocate_pair_lines(schedule);
    }
    if (lines.empty()) {
        return fail(tesselot, "no memory for the pairs' counters" + (home ? ": " + home->means : std::string()));
    }
    std::vector<std::vector<std::size_t>> rounds;
    if (arguments.concurrent) {
        rounds = concurrent_rounds(schedule);
    } else {
        for (std::size_t i = 0; i < schedule.size(); ++i) rounds.push_back({i});
    }

    print_matrix_header(std::cout, home.has_value());
    const bool terminal = standard_error_is_terminal();
    const std::int64_t start = now_ns();
    const std::int32_t least_samples = arguments.samples.value_or(kDefaultLeastSamples);
    const std::int32_t most_samples = arguments.samples.value_or(kDefaultMostSamples);
    const SampleSettings settings{arguments.hand_offs, least_samples, most_samples,
                                  pair_time_limit_ns(arguments.hand_offs, most_samples)};
    RowsInOrder rows = rows_in_order(schedule.size());
    std::size_t out_of_time = 0;
    std::size_t misplaced = 0;
    std::size_t done = 0;
    for (const std::vector<std::size_t>& round : rounds) {
        std::vector<ProcessorPair> pairs;
        std::vector<PairLines> round_lines;
        for (const std::size_t index : round) {
            pairs.push_back(schedule[index]);
            round_lines.push_back(lines[index]);
        }
        const std::vector<std::optional<PairTicks>> ticks = measure_pairs(pairs, round_lines, settings);
        for (std::size_t i = 0; i < round.size(); ++i) {
            if (!ticks[i]) {
                return fail(tesselot, "cannot start the threads for processors " + std::to_string(pairs[i].first) +
                                      " and " + std::to_string(pairs[i].second));
            }
            MatrixRow row{std::nullopt, ticks[i]->pinned};
            if (ticks[i]->out_of_time) {
                ++out_of_time;
            } else {
                row.summary = summarise_pair(ticks[i]->samples, settings.hand_offs, *ticks_per_ns);
                row.run_share = ticks[i]->least_run_share;
            }
            if (home) {
                // Asked after the pair, so that a page moved while it ran is counted.
                // A pair's two lines share one page: the one that holds its counter.
                row.pages_on_node =
                    fraction_on_node(round_lines[i].counter_line, 1, home->page_bytes, *arguments.home_node);
                if (!row.pages_on_node) {
                    return fail(tesselot, "cannot tell on which NUMA node the counter page of processors " +
                                          std::to_string(pairs[i].first) + " and " + std::to_string(pairs[i].second) +
                                          " lies: the system did not answer for it");
                }
                if (*row.pages_on_node < 1) ++misplaced;
            }
            if (!arguments.quiet && is_disturbed(row.run_share)) {
                std::cerr << "Tesselot: a sample of processors " << pairs[i].first << " and " << pairs[i].second
                          << " ran at most " << static_cast<int>(*row.run_share * 100) << "% of its time in "
                          << kMostWindowTries << " tries: other work is using them, and the row is marked disturbed\n";
            }
            print_rows_in_order(std::cout, rows, schedule, round[i], row);
            note_standard_output();
        }
        done += round.size();
        if (!arguments.quiet) report_progress(done - round.size(), done, schedule.size(), now_ns() - start, terminal);
    }
    if (misplaced > 0 && !arguments.quiet) {
        std::cerr << "Tesselot: the counter pages of " << misplaced << " of " << schedule.size()
                  << " pairs lay elsewhere than node " << *arguments.home_node
                  << " after their pair; their rows say so (pages_on_node below 1)\n";
    }
    if (out_of_time > 0) {
        return fail(tesselot, std::to_string(out_of_time) + " of " + std::to_string(schedule.size()) +
                              " pairs ran out of time and have no times in their rows");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return finish_output(kTesselotDeclaration.name, measure({argv + 1, argv + argc})); }
