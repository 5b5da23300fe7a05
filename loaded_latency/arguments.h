// Ballast's command line: the latency thread's processor, the load threads' processors,
// their traffic and delays, how long each point is counted, the chain's pages and TLB
// locality, and whether to show progress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"
#include "random_chain.h"

enum class Traffic : std::int32_t { Read, Write, Copy };

struct BallastArguments {
    std::int32_t latency_processor = 0;
    std::vector<std::int32_t> load_processors;  // ascending and distinct; empty for every other usable one
    Traffic traffic = Traffic::Read;
    std::vector<std::int32_t> delays;  // in the order given; empty for the default sweep
    std::int32_t point_ms = 250;
    PageKind pages = PageKind::small;
    std::uint64_t tlb_locality = kDefaultTlbLocalityBytes;  // 0: random over the whole chain
    bool quiet = false;
};

// A delay is spun between every two lines without a look at the clock, so a long one
// would hold a load thread for a while past the end of its point.
constexpr std::int32_t kMostDelay = 100'000;
constexpr std::int32_t kMostPointMs = 60'000;
// The chain's windows are whole lines, and at most the largest region it is laid over.
constexpr std::uint64_t kMostTlbLocality = std::uint64_t{256} << 30;

// The arguments after the program's name, on a machine whose logical processors are
// numbered below `processor_count`; false with `error` set when one is wrong.
bool parse_ballast_arguments(const std::vector<std::string>& arguments, std::int32_t processor_count,
                             BallastArguments& parsed, std::string& error);

extern const char* const kBallastUsage;
