// Cascane's command line: the processor to run on, the processor that owns the lines
// before each timed lap and how, the walks made at once, the range of working-set sizes and
// how finely to step through it, the page size to ask for, the chain's TLB locality, the
// node whose memory holds the sets, and whether to show progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chains_walk.h"
#include "owner_walk.h"
#include "platform.h"
#include "random_chain.h"

struct WorkingSetArguments {
    std::int32_t processor = 0;
    std::uint64_t from = 4096;
    std::optional<std::uint64_t> to;  // empty: the machine's default, see default_largest_bytes
    std::int32_t steps_per_octave = 2;
    PageKind pages = PageKind::small;
    std::uint64_t tlb_locality = kDefaultTlbLocalityBytes;  // 0: random over the whole set
    bool quiet = false;
    std::optional<Owner> owner;  // empty: no other processor touches the set
    std::int32_t chains = 1;     // walks of the chain made in turn (chains_walk.h)
    // The node the sets are bound to; empty: where the walking thread's first write puts
    // them, near its processor.
    std::optional<std::int32_t> memory_node;
};

// One cache line, and the most lines the chain numbers.
constexpr std::uint64_t kLeastWorkingSetBytes = 64;
constexpr std::uint64_t kMostWorkingSetBytes = std::uint64_t{256} << 30;
constexpr std::int32_t kMostStepsPerOctave = 64;
constexpr std::int32_t kMostProcessor = 1 << 16;
constexpr std::int32_t kMostNode = 1 << 16;

// The arguments after the program's name; false with `error` set when one is wrong.
bool parse_working_set_arguments(const std::vector<std::string>& arguments, WorkingSetArguments& parsed,
                                 std::string& error);
