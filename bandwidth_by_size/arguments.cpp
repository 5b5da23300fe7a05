/*
 * Turns the command line into checked settings and works out the largest working set used when
 * none is given. The flags are first split into pairs of flag and value, then each value is
 * checked against its own range or list. The first bad one sets the error text and ends the parse,
 * so the settings may then be half filled.
 */
#include "arguments.h"

#include <algorithm>

#include "command_line.h"

bool parse_ravelin_arguments(const std::vector<std::string>& arguments, std::int32_t processor_count,
                             RavelinArguments& parsed, std::string& error) {
    std::vector<CommandLineFlag> flags;
    if (!read_flags(arguments, {"--quiet"}, {"--processors", "--from", "--to", "--steps-per-octave", "--mix"}, flags,
                    error)) {
        return false;
    }
    for (const auto& [flag, value] : flags) {
        // A plain integer for the range check to fill, since the setting itself is optional and
        // stays empty unless --to is given.
        std::uint64_t to = 0;
        if (flag == "--quiet") {
            parsed.quiet = true;
        } else if (flag == "--processors") {
            if (!parse_processor_list(value, processor_count, parsed.processors)) {
                error = "--processors takes a list of logical processors below " + std::to_string(processor_count) +
                        " such as 0-3,8, not " + shown_value(value);
                return false;
            }
        } else if (flag == "--from") {
            if (!parse_in_range(value, kLeastSetBytes, kMostSetBytes, parsed.from)) {
                error = range_error(flag, kLeastSetBytes, kMostSetBytes, value);
                return false;
            }
        } else if (flag == "--to") {
            if (!parse_in_range(value, kLeastSetBytes, kMostSetBytes, to)) {
                error = range_error(flag, kLeastSetBytes, kMostSetBytes, value);
                return false;
            }
            parsed.to = to;
        } else if (flag == "--steps-per-octave") {
            if (!parse_in_range(value, 1, kMostStepsPerOctave, parsed.steps_per_octave)) {
                error = range_error(flag, 1, kMostStepsPerOctave, value);
                return false;
            }
        } else if (flag == "--mix") {
            const std::optional<std::vector<Mix>> mixes = parse_mix_list(value);
            if (!mixes) {
                error = "--mix takes a list of distinct mixes of read, write, nt-write, copy, triad, 3:1, 2:1 "
                        "and 1:1, not " + shown_value(value);
                return false;
            }
            parsed.mixes = *mixes;
        }
    }
    // Compared after the loop, so the flags may come in either order; without --to, main raises
    // the default to at least --from.
    if (parsed.to && parsed.from > *parsed.to) {
        error = "--from " + std::to_string(parsed.from) + " is above --to " + std::to_string(*parsed.to);
        return false;
    }
    return true;
}

std::uint64_t default_largest_set_bytes(std::uint64_t total_l3_bytes, std::uint64_t available_bytes,
                                        std::uint64_t workers) {
    // With 96 MiB of L3, 4 workers get 192 MiB each; 16 would get 48, so the 64 MiB floor holds.
    // Zero workers would divide by zero.
    const std::uint64_t largest = std::max<std::uint64_t>(std::uint64_t{64} << 20, 8 * total_l3_bytes / workers);
    // Zero means the available memory is unknown. The cap outranks the floor: 1 GiB among 16
    // workers gives 32 MiB each.
    return available_bytes == 0 ? largest : std::min(largest, available_bytes / 2 / workers);
}
