/*
 * Turns two readings of the running totals into a point's figures and prints them as a CSV row. A
 * window that cannot be divided yields no figures, which the run share then reports as 0.
 */
#include "points.h"

#include <cmath>

#include "ballast_declaration.h"
#include "disturbed_window.h"
#include "page_nodes.h"
#include "program_output.h"

std::optional<PointFigures> point_figures(WindowReading start, WindowReading end) {
    const std::int64_t window_ns = end.ns - start.ns;
    // Unsigned, so `start` must be the earlier reading: a smaller end total would wrap to a huge
    // count.
    const std::uint64_t loads = end.loads - start.loads;
    if (window_ns <= 0 || loads == 0) return std::nullopt;
    const double bytes = static_cast<double>(end.bytes_moved - start.bytes_moved);
    const double seconds = static_cast<double>(window_ns) / 1e9;
    return PointFigures{static_cast<std::uint64_t>(std::llround(bytes / seconds / (1 << 20))),
                        static_cast<double>(window_ns) / static_cast<double>(loads)};
}

std::optional<double> point_run_share(const std::optional<PointFigures>& figures) {
    // Absent figures give 0.0, while figures whose share was not counted pass on an empty
    // optional.
    return figures ? figures->latency_run_share : 0.0;
}

void print_point_header(std::FILE* out) { print_csv_header(kBallastDeclaration, out); }

void print_point_row(std::FILE* out, std::int32_t delay, std::uint64_t load_threads, PointFigures figures,
                     double pages_on_node) {
    // No comma stands before the last %s: the disturbed field brings its own, and adds nothing for
    // a clean point.
    print_csv_row(out, "%d,%llu,%llu,%.2f,%s%s", delay, static_cast<unsigned long long>(load_threads),
                  static_cast<unsigned long long>(figures.bandwidth_mib_s), figures.latency_ns,
                  pages_on_node_field(pages_on_node).c_str(), disturbed_field(figures.latency_run_share).c_str());
}
