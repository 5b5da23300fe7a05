#include "arguments.h"

#include "command_line.h"

const char* const kWorkingSetUsage =
    "usage: Cascane [--processor N] [--from BYTES] [--to BYTES] [--steps-per-octave K]\n"
    "               [--pages small|huge] [--tlb-locality BYTES] [--quiet]\n"
    "  --processor N         the logical processor to run on (default 0)\n"
    "  --from BYTES          the smallest working set (default 4096, at least 64)\n"
    "  --to BYTES            the largest working set (default 1 GiB, or 8 times the\n"
    "                        machine's L3 where that is larger, within half the free\n"
    "                        memory; at most 274877906944)\n"
    "  --steps-per-octave K  working sets per doubling of the size (default 2, at most 64)\n"
    "  --pages small|huge    the page size to ask for (default small); each row says\n"
    "                        which one it got\n"
    "  --tlb-locality BYTES  the chain takes the lines of each window of this many bytes\n"
    "                        in random order, the windows in random order, so that few\n"
    "                        loads miss the TLB (default 262144, 64 small pages; a multiple\n"
    "                        of 64 from 65536, as in smaller windows the prefetchers follow\n"
    "                        the walk); 0 for random over the whole working set\n"
    "  --quiet               no progress on standard error\n";

bool parse_working_set_arguments(const std::vector<std::string>& arguments, WorkingSetArguments& parsed,
                                 std::string& error) {
    std::vector<CommandLineFlag> flags;
    if (!read_flags(arguments, {"--quiet"}, {"--processor", "--from", "--to", "--steps-per-octave", "--pages", "--tlb-locality"},
                    flags, error)) {
        return false;
    }
    for (const auto& [flag, value] : flags) {
        if (flag == "--quiet") {
            parsed.quiet = true;
            continue;
        }
        if (flag == "--processor" && !parse_in_range(value, 0, kMostProcessor, parsed.processor)) {
            error = range_error(flag, 0, kMostProcessor, value);
            return false;
        }
        if (flag == "--from" && !parse_in_range(value, kLeastWorkingSetBytes, kMostWorkingSetBytes, parsed.from)) {
            error = range_error(flag, kLeastWorkingSetBytes, kMostWorkingSetBytes, value);
            return false;
        }
        std::uint64_t to = 0;
        if (flag == "--to") {
            if (!parse_in_range(value, kLeastWorkingSetBytes, kMostWorkingSetBytes, to)) {
                error = range_error(flag, kLeastWorkingSetBytes, kMostWorkingSetBytes, value);
                return false;
            }
            parsed.to = to;
        }
        if (flag == "--steps-per-octave" && !parse_in_range(value, 1, kMostStepsPerOctave, parsed.steps_per_octave)) {
            error = range_error(flag, 1, kMostStepsPerOctave, value);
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
            (!parse_in_range(value, std::uint64_t{0}, kMostWorkingSetBytes, parsed.tlb_locality) ||
             !is_usable_tlb_locality(parsed.tlb_locality, kMostWorkingSetBytes))) {
            error = "--tlb-locality takes " + usable_tlb_locality_text(kMostWorkingSetBytes) + ", not " + value;
            return false;
        }
    }
    if (parsed.to && parsed.from > *parsed.to) {
        error = "--from " + std::to_string(parsed.from) + " is above --to " + std::to_string(*parsed.to);
        return false;
    }
    return true;
}
