// Tesselot's command line: which processors, how many hand-offs per sample and how many
// samples per pair, whether pairs apart may be measured at the same time, the NUMA node
// of the counters' pages, and whether to show progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct MatrixArguments {
    std::vector<std::int32_t> processors;  // ascending and distinct; empty for every usable one
    std::int32_t hand_offs = 1000;
    std::optional<std::int32_t> samples;  // exactly this many per pair; by default as many as the median needs
    bool quiet = false;
    bool concurrent = false;
    std::optional<std::int32_t> home_node;  // every counter page bound to this NUMA node
};

constexpr std::int32_t kMostHandOffs = 100'000'000;
constexpr std::int32_t kMostSamples = 1'000'000;
constexpr std::int32_t kMostNode = 1 << 16;

// The arguments after the program's name, on a machine whose logical processors are
// numbered below `processor_count`; false with `error` set when one is wrong.
bool parse_matrix_arguments(const std::vector<std::string>& arguments, std::int32_t processor_count,
                            MatrixArguments& parsed, std::string& error);
