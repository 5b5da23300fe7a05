/*
 * Turns the program's arguments into a MatrixArguments in two steps: read_flags splits them into
 * flag and value pairs, then one loop checks each value and stores it. The first wrong value ends
 * the loop with `error` set, and fields stored before it keep their new values.
 */
#include "matrix_arguments.h"

#include <algorithm>

#include "command_line.h"

namespace {

// The range is tested after `value` is written: "0" returns false yet leaves 0 there, so a caller
// must not use it then.
bool parse_count(const std::string& text, std::int32_t most, std::int32_t& value) {
    return parse_whole_number(text, value) && value >= 1 && value <= most;
}

}  // namespace

bool parse_matrix_arguments(const std::vector<std::string>& arguments, std::int32_t processor_count,
                            MatrixArguments& parsed, std::string& error) {
    std::vector<CommandLineFlag> flags;
    if (!read_flags(arguments, {"--quiet", "--concurrent"}, {"--processors", "--hand-offs", "--samples", "--home-node"}, flags,
                    error)) {
        return false;
    }
    for (const auto& [flag, value] : flags) {
        if (flag == "--quiet" || flag == "--concurrent") {
            (flag == "--quiet" ? parsed.quiet : parsed.concurrent) = true;
            continue;
        }
        if (flag == "--processors" && !parse_processor_list(value, processor_count, parsed.processors)) {
            error = "--processors takes a list such as 0-3,8 of logical processors 0 to " +
                    std::to_string(processor_count - 1) + ", not " + shown_value(value);
            return false;
        }
        if (flag == "--hand-offs" && !parse_count(value, kMostHandOffs, parsed.hand_offs)) {
            error = "--hand-offs takes a whole number from 1 to " + std::to_string(kMostHandOffs) + ", not " + value;
            return false;
        }
        std::int32_t samples = 0;
        if (flag == "--samples" && !parse_count(value, kMostSamples, samples)) {
            error = "--samples takes a whole number from 1 to " + std::to_string(kMostSamples) + ", not " + value;
            return false;
        }
        // Set only when the flag is given, since an empty `samples` makes measure use its default
        // bounds; 50 makes both bounds 50.
        if (flag == "--samples") parsed.samples = samples;
        std::int32_t node = 0;
        if (flag == "--home-node") {
            // Node 0 is valid, so parse_count, which starts at 1, would not do; measure checks
            // that the node exists.
            if (!parse_whole_number(value, node) || node < 0 || node > kMostNode) {
                error = "--home-node takes a whole number from 0 to " + std::to_string(kMostNode) + ", not " + value;
                return false;
            }
            parsed.home_node = node;
        }
    }
    return true;
}
