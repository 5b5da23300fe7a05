// Ravelin's command line: the workers' processors, the range of working sets per worker
// and how finely to step through it, the mixes, and whether to show progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mixes.h"

struct RavelinArguments {
    std::vector<std::int32_t> processors;  // ascending and distinct; empty for every usable one
    std::uint64_t from = 4096;
    std::optional<std::uint64_t> to;  // empty: the machine's default, see default_largest_set_bytes
    std::int32_t steps_per_octave = 2;
    std::vector<Mix> mixes{Mix::Read, Mix::Write, Mix::Copy};
    bool quiet = false;
};

// Eight lines: a pair of lines of each of the triad's three arrays, and a unit of every
// other mix; the most is Cascane's.
constexpr std::uint64_t kLeastSetBytes = 512;
constexpr std::uint64_t kMostSetBytes = std::uint64_t{256} << 30;
constexpr std::int32_t kMostStepsPerOctave = 64;

// The arguments after the program's name, on a machine whose logical processors are
// numbered below `processor_count`; false with `error` set when one is wrong.
bool parse_ravelin_arguments(const std::vector<std::string>& arguments, std::int32_t processor_count,
                             RavelinArguments& parsed, std::string& error);

// The default largest working set of each of `workers` workers: 8 times the machine's
// total L3 shared among them, so that the last sets lie far past every cache, and at
// least 64 MiB; all of them together within half the available memory (when known).
std::uint64_t default_largest_set_bytes(std::uint64_t total_l3_bytes, std::uint64_t available_bytes,
                                        std::uint64_t workers);
