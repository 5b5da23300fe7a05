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
void report_progress(std::size_t done, std::size_t total, std::int64_t elapsed_ns, bool terminal) {
    const bool tenth_reached = done * 10 / total != (done - 1) * 10 / total;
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

    std::vector<std::int32_t> numbers;
    for (const UsableProcessor& processor : chosen) numbers.push_back(processor.number);
    const std::vector<ProcessorPair> schedule = pair_schedule(numbers);
    const std::vector<PairLines> lines = allocate_pair_lines(schedule);
    if (lines.empty()) {
        std::cerr << "Tesselot: no memory for the pairs' counters\n";
        return 1;
    }
    auto l3_group_of = [&](std::int32_t processor) {
        return std::find_if(chosen.begin(), chosen.end(), [&](const UsableProcessor& u) {
                   return u.number == processor;
               })->l3_group;
    };

    print_matrix_header(std::cout);
    const bool terminal = standard_error_is_terminal();
    const std::int64_t start = now_ns();
    const SampleSettings settings{arguments.hand_offs, arguments.samples};
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        const ProcessorPair pair = schedule[i];
        const std::optional<PairTicks> ticks = measure_pair(pair, lines[i], settings);
        if (!ticks) {
            std::cerr << "Tesselot: cannot start the threads for processors " << pair.first << " and "
                      << pair.second << "\n";
            return 1;
        }
        print_matrix_row(std::cout, pair, l3_group_of(pair.first), l3_group_of(pair.second),
                         summarise_pair(ticks->samples, settings.hand_offs, ticks_per_ns), ticks->pinned);
        if (!arguments.quiet) report_progress(i + 1, schedule.size(), now_ns() - start, terminal);
    }
    return 0;
}
