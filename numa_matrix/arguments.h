// Meridel's command line: the processor nodes (rows) and memory nodes (columns) to
// measure, the bytes of the latency chain and of the streams, the traffic the streams
// move, the page size to ask for, and whether to show progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mixes.h"
#include "platform.h"
#include "random_chain.h"

struct MeridelArguments {
    std::vector<std::int32_t> processor_nodes;  // empty: every node with a usable processor
    std::vector<std::int32_t> memory_nodes;     // empty: every node with memory
    std::optional<std::uint64_t> latency_bytes;  // empty: the default of each memory node
    std::uint64_t bandwidth_bytes = std::uint64_t{1} << 30;
    Mix traffic = Mix::Read;  // any of Ravelin's mixes but the triad
    PageKind pages = PageKind::small;
    std::uint64_t tlb_locality = kDefaultTlbLocalityBytes;  // 0: random over the whole chain
    bool quiet = false;
};

// One line for the chain; one 4 KiB step for the streams; the most lines the
// chain numbers, and as much for the streams.
constexpr std::uint64_t kLeastLatencyBytes = 64;
constexpr std::uint64_t kLeastBandwidthBytes = 4096;
constexpr std::uint64_t kMostRegionBytes = std::uint64_t{256} << 30;

// The arguments after the program's name; every listed node must lie below
// `node_count`. False with `error` set when one is wrong.
bool parse_meridel_arguments(const std::vector<std::string>& arguments, std::int32_t node_count,
                             MeridelArguments& parsed, std::string& error);
