// Tesselot: the one-way time of a counter hand-off between every pair of logical
// processors, as CSV on standard output: one row per pair with both processors, their
// L3 groups and the median and least of its samples in nanoseconds.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "matrix.h"
#include "matrix_arguments.h"
#include "ping_pong.h"
#include "platform.h"

namespace {

int refuse(const std::string& message) {
    std::cerr << "Tesselot: " << message << "\n" << kMatrixUsage;
    return 2;
}

// Pairs done and the time left at the pace so far: one updating line on a terminal,
// a line at every tenth of the way otherwise.
void report_progress(std::size_t done_before, std::size_t done, std::size_t total, std::int64_t elapsed_ns,
                     bool terminal) {
    const bool tenth_reached = done * 10 / total != done_before * 10 / total;
    if (!terminal && !tenth_reached) return;
    const auto seconds_left = static_cast<long long>(
        static_cast<double>(elapsed_ns) / static_cast<double>(done) * static_cast<double>(total - done) / 1e9 + 0.5);
    std::cerr << (terminal ? "\r" : "") << "Tesselot: " << done << " of " << total << " pairs, about "
              << seconds_left << " s left" << (terminal ? "   " : "\n");
    if (terminal && done == total) std::cerr << "\n";
    std::cerr.flush();
}

}  // namespace

int main(int argc, char** argv) {
    MatrixArguments arguments;
    std::string error;
    if (!parse_matrix_arguments({argv + 1, argv + argc}, arguments, error)) return refuse(error);

    const std::vector<UsableProcessor> usable = usable_processors();
    std::vector<UsableProcessor> chosen = usable;
    if (!arguments.processors.empty()) {
        chosen.clear();
        for (const std::int32_t processor : arguments.processors) {
            const auto found = std::find_if(usable.begin(), usable.end(),
                                            [&](const UsableProcessor& u) { return u.number == processor; });
            if (found == usable.end()) {
                return refuse("logical processor " + std::to_string(processor) + " is not one this process may run on");
            }
            chosen.push_back(*found);
        }
    }
    if (chosen.size() < 2) return refuse("a matrix needs at least two logical processors");

    raise_process_priority();
    const double ticks_per_ns = calibrate_tsc();

    const std::vector<ProcessorPair> schedule = pair_schedule(chosen);
    const std::vector<PairLines> lines = allocate_pair_lines(schedule);
    if (lines.empty()) {
        std::cerr << "Tesselot: no memory for the pairs' counters\n";
        return 1;
    }
    std::vector<std::vector<std::size_t>> rounds;
    if (arguments.concurrent) {
        rounds = concurrent_rounds(schedule);
    } else {
        for (std::size_t i = 0; i < schedule.size(); ++i) rounds.push_back({i});
    }

    print_matrix_header(std::cout);
    const bool terminal = standard_error_is_terminal();
    const std::int64_t start = now_ns();
    const SampleSettings settings{arguments.hand_offs, arguments.samples};
    // Rows go out in schedule order as soon as every earlier pair has its own.
    std::vector<std::optional<PairTicks>> measured(schedule.size());
    std::size_t printed = 0;
    std::size_t done = 0;
    for (const std::vector<std::size_t>& round : rounds) {
        std::vector<ProcessorPair> pairs;
        std::vector<PairLines> round_lines;
        for (const std::size_t index : round) {
            pairs.push_back(schedule[index]);
            round_lines.push_back(lines[index]);
        }
        std::vector<std::optional<PairTicks>> ticks = measure_pairs(pairs, round_lines, settings);
        for (std::size_t i = 0; i < round.size(); ++i) {
            if (!ticks[i]) {
                std::cerr << "Tesselot: cannot start the threads for processors " << pairs[i].first << " and "
                          << pairs[i].second << "\n";
                return 1;
            }
            measured[round[i]] = std::move(ticks[i]);
        }
        for (; printed < schedule.size() && measured[printed]; ++printed) {
            print_matrix_row(std::cout, schedule[printed],
                             summarise_pair(measured[printed]->samples, settings.hand_offs, ticks_per_ns),
                             measured[printed]->pinned);
            measured[printed].reset();
        }
        done += round.size();
        if (!arguments.quiet) report_progress(done - round.size(), done, schedule.size(), now_ns() - start, terminal);
    }
    return 0;
}
