// One cell's two measurements from a processor node's processors to a region on a
// memory node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timed_walk.h"

// How long the read streams' totals are counted, after they have all been released
// and had time to start.
constexpr std::uint32_t kReadWindowMs = 500;

// The nanoseconds per load of the random chain from `chain` over `line_count` lines,
// warmed up and timed (common/timed_walk.h) by a thread pinned to `processor`, with the
// share of the timed walk that thread ran; empty with `error` set when the thread
// cannot be started or pinned.
std::optional<TimedWalk> chain_latency(const void* chain, std::uint64_t line_count, std::int32_t processor,
                                       std::string& error);

struct ReadBandwidth {
    double mib_s;
    // The least share of the time from their release to the window's end that a
    // stream's thread ran; empty where the system keeps no count.
    std::optional<double> least_run_share;
};

// The read bandwidth in MiB/s of one stream pinned to each of `processors`, stream k
// reading `part_bytes` from `region` + k × `part_bytes` over and over with Ballast's
// read kernel: all released together, their bytes over the common window's wall time.
// A window in which a stream's thread ran less than its share is measured again
// (disturbed_window.h). Empty with `error` set when a thread cannot be started or pinned.
std::optional<ReadBandwidth> read_bandwidth(const unsigned char* region, std::uint64_t part_bytes,
                                            const std::vector<std::int32_t>& processors, std::string& error);

// The least of the streams' shares that are known; empty when none is.
std::optional<double> least_run_share(const std::vector<std::optional<double>>& shares);
