/*
 * Turns the words after the program's name into a MatrixArguments. First read_flags splits them
 * into flag and value pairs, told which flags stand alone and which take a value; then one loop
 * checks each value and stores it. The first wrong value ends the parse with `error` set, so
 * `parsed` may be partly filled by then and counts only after a return of true.
 */
#include "matrix_arguments.h"

#include <algorithm>

#include "command_line.h"

const char* const kMatrixUsage =
    "usage: Tesselot [--processors LIST] [--hand-offs N] [--samples N] [--concurrent] [--quiet]\n"
    "  --processors LIST  the logical processors to pair, such as 0-3,8 (default: every one\n"
    "                     this process may run on)\n"
    "  --hand-offs N      one-way hand-offs per sample (default 1000, at most 100000000)\n"
    "  --samples N        exactly N timed samples per pair, N at most 1000000 (default: at\n"
    "                     least 20, then more until the median is known within 5%, up to 200)\n"
    "  --concurrent       measure pairs that share no processor and no L3 group at the\n"
    "                     same time\n"
    "  --quiet            no progress on standard error\n";

namespace {

// Both ends are allowed: with `most` at 1000000, "1" and "1000000" pass, "0" and "1000001" do not.
// `value` is compared only once the text has parsed.
bool parse_count(const std::string& text, std::int32_t most, std::int32_t& value) {
    return parse_whole_number(text, value) && value >= 1 && value <= most;
}

}  // namespace

bool parse_matrix_arguments(const std::vector<std::string>& arguments, std::int32_t processor_count,
                            MatrixArguments& parsed, std::string& error) {
    std::vector<CommandLineFlag> flags;
    if (!read_flags(arguments, {"--quiet", "--concurrent"}, {"--processors", "--hand-offs", "--samples"}, flags,
                    error)) {
        return false;
    }
    for (const auto& [flag, value] : flags) {
        if (flag == "--quiet" || flag == "--concurrent") {
            (flag == "--quiet" ? parsed.quiet : parsed.concurrent) = true;
            continue;
        }
        if (flag == "--processors" && !parse_processor_list(value, processor_count, parsed.processors)) {
            // A list can run to many thousands of characters, so it goes into the message through
            // shown_value.
            error = "--processors takes a list such as 0-3,8 of logical processors 0 to " +
                    std::to_string(processor_count - 1) + ", not " + shown_value(value);
            return false;
        }
        if (flag == "--hand-offs" && !parse_count(value, kMostHandOffs, parsed.hand_offs)) {
            error = "--hand-offs takes a whole number from 1 to " + std::to_string(kMostHandOffs) + ", not " + value;
            return false;
        }
        // Parsed into a local because `parsed.samples` must stay empty without the flag: main
        // reads empty as the default bounds.
        std::int32_t samples = 0;
        if (flag == "--samples" && !parse_count(value, kMostSamples, samples)) {
            error = "--samples takes a whole number from 1 to " + std::to_string(kMostSamples) + ", not " + value;
            return false;
        }
        if (flag == "--samples") parsed.samples = samples;
    }
    return true;
}
