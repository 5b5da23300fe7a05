// One point of the curve: what the threads counted over the point's window and the
// CSV row it becomes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

// The clock and the running totals of every thread, read together.
struct WindowReading {
    std::int64_t ns;
    std::uint64_t bytes_moved;  // by all load threads
    std::uint64_t loads;        // by the latency thread
};

struct PointFigures {
    std::uint64_t bandwidth_mib_s;  // rounded to the nearest whole MiB/s
    double latency_ns;              // per load
    std::optional<double> latency_run_share = std::nullopt;  // of the window, by the latency thread
};

// The load threads' bandwidth over the window's wall time and the latency thread's time
// per load; nothing when the window is empty or the latency thread made no load in it.
std::optional<PointFigures> point_figures(WindowReading start, WindowReading end);

// The share of its window a point's latency thread ran, for measure_until_clean: a
// window in which it made no load (kept from its processor all along) as 0, so that the
// window is taken again like any other disturbed one.
std::optional<double> point_run_share(const std::optional<PointFigures>& figures);

void print_point_header(std::FILE* out);
// The row, with the share of the chain's and the load threads' pages on their node,
// marked disturbed when the latency thread ran less than its share of the window.
void print_point_row(std::FILE* out, std::int32_t delay, std::uint64_t load_threads, PointFigures figures,
                     double pages_on_node);
