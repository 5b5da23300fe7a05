// Tesselot's command line: which processors, how many hand-offs per sample and how many
// samples per pair, whether pairs apart may be measured at the same time, and whether to
// show progress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MatrixArguments {
    std::vector<std::int32_t> processors;  // ascending and distinct; empty for every usable one
    std::int32_t hand_offs = 1000;
    std::int32_t samples = 200;
    bool quiet = false;
    bool concurrent = false;
};

constexpr std::int32_t kMostHandOffs = 100'000'000;
constexpr std::int32_t kMostSamples = 1'000'000;

// The arguments after the program's name; false with `error` set when one is wrong.
bool parse_matrix_arguments(const std::vector<std::string>& arguments, MatrixArguments& parsed,
                            std::string& error);

extern const char* const kMatrixUsage;
