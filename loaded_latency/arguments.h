// Ballast's command line: the latency thread's processor, the load threads' processors,
// the memory node, their traffic and delays, how long each point is counted, the chain's pages and TLB
// locality, and whether to show progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "random_chain.h"

enum class Traffic : std::int32_t { Read, Write, Copy };

struct BallastArguments {
    std::int32_t latency_processor = 0;
    std::vector<std::int32_t> load_processors;  // ascending, distinct, never empty once parsed
    Traffic traffic = Traffic::Read;
    std::vector<std::int32_t> delays;  // in the order given; empty for the default sweep
    std::int32_t point_ms = 250;
    PageKind pages = PageKind::small;
    std::uint64_t tlb_locality = kDefaultTlbLocalityBytes;  // 0: random over the whole chain
    bool quiet = false;
    // The node the chain and the load threads' buffers are bound to; empty: wherever
    // each thread's first touch puts them.
    std::optional<std::int32_t> memory_node;
};

// A delay is spun between every two lines without a look at the clock, so a long one
// would hold a load thread for a while past the end of its point.
constexpr std::int32_t kMostDelay = 100'000;
constexpr std::int32_t kMostPointMs = 60'000;
// A window this long lacks a load of the latency thread's only where other work kept it
// from its processor all along, which the retakes of a disturbed window make rare; a
// shorter one is also below a Windows sleep's default tick of 15.6 ms.
constexpr std::int32_t kLeastPointMs = 20;
// The chain's windows are whole lines, and at most the largest region it is laid over.
constexpr std::uint64_t kMostTlbLocality = std::uint64_t{256} << 30;

// A run ends within an hour of counting, whatever the delays and the window: 20,000
// delays at a minute a point would hold the machine for two weeks.
constexpr std::size_t kMostDelays = 1'000;
constexpr std::int64_t kMostCountedMs = 3'600'000;

// The arguments after the program's name, for a process that may run on the logical
// processors `usable` (ascending); false with `error` set when one is wrong. Every
// processor is checked against `usable`, and the load processors, when not given,
// are every usable one but the latency processor's: none left is an error, since a
// curve of the idle point alone measures no load.
bool parse_ballast_arguments(const std::vector<std::string>& arguments, const std::vector<std::int32_t>& usable,
                             BallastArguments& parsed, std::string& error);
