#include "arguments.h"

#include "command_line.h"

const char* const kMeridelUsage =
    "usage: Meridel [--processor-nodes LIST] [--memory-nodes LIST] [--latency-bytes B]\n"
    "               [--bandwidth-bytes B] [--pages small|huge] [--tlb-locality BYTES]\n"
    "               [--quiet]\n"
    "  --processor-nodes LIST  the nodes whose processors load, such as 0-1,3 (default:\n"
    "                          every node with a processor this process may run on)\n"
    "  --memory-nodes LIST     the nodes whose memory is loaded from (default: every node\n"
    "                          with memory, memory-only nodes included)\n"
    "  --latency-bytes B       the latency chain's bytes (default 1 GiB, or 8 times the\n"
    "                          machine's L3 where that is larger, within half of each\n"
    "                          node's free memory; 64 to 274877906944)\n"
    "  --bandwidth-bytes B     the bytes the read streams of a node share (default 1 GiB;\n"
    "                          4096 to 274877906944)\n"
    "  --pages small|huge      the page size to ask for (default small); each memory\n"
    "                          node's progress line says which one it got\n"
    "  --tlb-locality BYTES    the chain takes the lines of each window of this many bytes\n"
    "                          in random order, the windows in random order, so that few\n"
    "                          loads miss the TLB (default 262144, 64 small pages; a\n"
    "                          multiple of 64 from 65536, as in smaller windows the\n"
    "                          prefetchers follow the walk); 0 for random over the whole\n"
    "                          chain\n"
    "  --quiet                 no progress on standard error\n";

bool parse_meridel_arguments(const std::vector<std::string>& arguments, std::int32_t node_count,
                             MeridelArguments& parsed, std::string& error) {
    std::vector<CommandLineFlag> flags;
    if (!read_flags(arguments, {"--quiet"},
                    {"--processor-nodes", "--memory-nodes", "--latency-bytes", "--bandwidth-bytes", "--pages",
                     "--tlb-locality"},
                    flags,
                    error)) {
        return false;
    }
    for (const auto& [flag, value] : flags) {
        if (flag == "--quiet") parsed.quiet = true;
        if (flag == "--processor-nodes" || flag == "--memory-nodes") {
            auto& nodes = flag == "--processor-nodes" ? parsed.processor_nodes : parsed.memory_nodes;
            if (!parse_processor_list(value, node_count, nodes)) {
                error = flag + " takes a list such as 0-1,3 of nodes 0 to " + std::to_string(node_count - 1) +
                        ", not " + shown_value(value);
                return false;
            }
        }
        if (flag == "--latency-bytes") {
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
