// One cell's two measurements from a processor node's processors to a region on a
// memory node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How long the read streams' totals are counted, after they have all been released
// and had time to start.
constexpr std::uint32_t kReadWindowMs = 500;

// The nanoseconds per load of the random chain from `chain` over `line_count` lines,
// warmed up and timed (common/timed_walk.h) by a thread pinned to `processor`; empty
// with `error` set when the thread cannot be started or pinned.
std::optional<double> chain_latency_ns(const void* chain, std::uint64_t line_count, std::int32_t processor,
                                       std::string& error);

// The read bandwidth in MiB/s of one stream pinned to each of `processors`, stream k
// reading `part_bytes` from `region` + k × `part_bytes` over and over with Ballast's
// read kernel: all released together, their bytes over the common window's wall time.
// Empty with `error` set when a thread cannot be started or pinned.
std::optional<double> read_bandwidth_mib_s(const unsigned char* region, std::uint64_t part_bytes,
                                           const std::vector<std::int32_t>& processors, std::string& error);
