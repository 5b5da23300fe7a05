/*
 * Turns the argument strings into a MeridelArguments in one pass. read_flags first splits them
 * into flag and value pairs, then each pair is compared with every known flag and its value is
 * checked and stored. The first bad value ends the pass with `error` set, so `parsed` may by then
 * hold the values of earlier flags and is complete only on true. A flag that is not given leaves
 * its field as the caller passed it.
 */
#include "arguments.h"

#include "command_line.h"

bool parse_meridel_arguments(const std::vector<std::string>& arguments, std::int32_t node_count,
                             MeridelArguments& parsed, std::string& error) {
    std::vector<CommandLineFlag> flags;
    if (!read_flags(arguments, {"--quiet"},
                    {"--processor-nodes", "--memory-nodes", "--latency-bytes", "--bandwidth-bytes", "--pages",
                     "--tlb-locality", "--traffic"},
                    flags,
                    error)) {
        return false;
    }
    for (const auto& [flag, value] : flags) {
        if (flag == "--quiet") parsed.quiet = true;
        if (flag == "--processor-nodes" || flag == "--memory-nodes") {
            // The reference lets both node flags share one parse and one message.
            auto& nodes = flag == "--processor-nodes" ? parsed.processor_nodes : parsed.memory_nodes;
            // `node_count` itself is out of range: with 4 nodes the message names 0 to 3.
            if (!parse_processor_list(value, node_count, nodes)) {
                error = flag + " takes a list such as 0-1,3 of nodes 0 to " + std::to_string(node_count - 1) +
                        ", not " + shown_value(value);
                return false;
            }
        }
        if (flag == "--latency-bytes") {
            // Parsed into a local because the field is optional: it stays as it was unless the
            // value is in range.
            std::uint64_t bytes = 0;
            if (!parse_in_range(value, kLeastLatencyBytes, kMostRegionBytes, bytes)) {
                error = range_error(flag, kLeastLatencyBytes, kMostRegionBytes, value);
                return false;
            }
            parsed.latency_bytes = bytes;
        }
        if (flag == "--bandwidth-bytes" &&
            !parse_in_range(value, kLeastBandwidthBytes, kMostRegionBytes, parsed.bandwidth_bytes)) {
            error = range_error(flag, kLeastBandwidthBytes, kMostRegionBytes, value);
            return false;
        }
        if (flag == "--pages") {
            if (value != "small" && value != "huge") {
                error = "--pages takes small or huge, not " + shown_value(value);
                return false;
            }
            parsed.pages = value == "huge" ? PageKind::huge : PageKind::small;
        }
        if (flag == "--traffic") {
            // One mix; the triad stays Ravelin's.
            const std::optional<std::vector<Mix>> mixes = parse_mix_list(value);
            // The order matters: front() is read only once the list is known to exist and to hold
            // exactly one mix.
            if (!mixes || mixes->size() != 1 || mixes->front() == Mix::Triad) {
                error = "--traffic takes one of read, write, nt-write, copy, 3:1, 2:1 and 1:1, not " +
                        shown_value(value);
                return false;
            }
            parsed.traffic = mixes->front();
        }
        // The range check runs first because it fills the field that the second check reads. The
        // limit is the largest region, not the chain length asked for, so the flags may come in
        // either order.
        if (flag == "--tlb-locality" &&
            (!parse_in_range(value, std::uint64_t{0}, kMostRegionBytes, parsed.tlb_locality) ||
             !is_usable_tlb_locality(parsed.tlb_locality, kMostRegionBytes))) {
            error = "--tlb-locality takes " + usable_tlb_locality_text(kMostRegionBytes) + ", not " +
                    shown_value(value);
            return false;
        }
    }
    return true;
}
