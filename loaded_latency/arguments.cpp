/*
 * Turns the program's arguments into a BallastArguments or into one line of error text. read_flags
 * first splits the arguments into pairs of flag and value, and the loop applies the pairs in
 * order, so a repeated flag ends with its last value. Rules that span several flags wait until the
 * loop is done: the total counting time, then the processors. The first failure returns false and
 * can leave the result half filled, so a caller may use it only after true.
 */
#include "arguments.h"

#include <algorithm>

#include "command_line.h"
#include "delay.h"

namespace {

// Cuts the list at its commas and parses each piece, so an empty piece anywhere refuses the whole
// list. "5," gives 5, then start is 2, the size of the string, and the empty rest is parsed and
// refused.
bool parse_delays(const std::string& list, std::vector<std::int32_t>& delays) {
    delays.clear();
    std::size_t start = 0;
    // With < in place of <=, an empty list and a trailing comma would both pass unnoticed.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::int32_t delay = 0;
        // Tested before the item is parsed, so a list of 20,000 items stops at its 1,001st.
        if (delays.size() == kMostDelays) return false;
        if (!parse_whole_number(list.substr(start, end - start), delay) || delay > kMostDelay) return false;
        delays.push_back(delay);
        start = end + 1;
    }
    return true;
}

std::string not_usable(std::int32_t processor, const std::vector<std::int32_t>& usable) {
    return "logical processor " + std::to_string(processor) + " is not one this process may run on (" +
           processor_list_text(usable) + ")";
}

// The processors, once every flag is read: each one usable, the latency thread's
// alone on its processor, at least one load thread.
bool check_processors(const std::vector<std::int32_t>& usable, BallastArguments& parsed, std::string& error) {
    // The binary search needs usable in ascending order.
    const auto is_usable = [&](std::int32_t processor) {
        return std::binary_search(usable.begin(), usable.end(), processor);
    };
    if (!is_usable(parsed.latency_processor)) {
        error = not_usable(parsed.latency_processor, usable);
        return false;
    }
    // Still empty only when --load-processors was not given. The copy keeps the ascending order of
    // usable: 4,5,6 with the latency thread on 5 gives 4,6.
    if (parsed.load_processors.empty()) {
        for (const std::int32_t processor : usable) {
            if (processor != parsed.latency_processor) parsed.load_processors.push_back(processor);
        }
        if (parsed.load_processors.empty()) {
            error = "no logical processor is left for the load threads: this process may run on " +
                    processor_list_text(usable) + " only, which runs the latency thread";
            return false;
        }
    }
    for (const std::int32_t processor : parsed.load_processors) {
        if (processor == parsed.latency_processor) {
            error = "logical processor " + std::to_string(processor) +
                    " runs the latency thread and cannot also carry load";
            return false;
        }
        // Reached by numbers in a gap or below the first usable one: with 4-6 usable, 2 is refused
        // here.
        if (!is_usable(processor)) {
            error = not_usable(processor, usable);
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_ballast_arguments(const std::vector<std::string>& arguments, const std::vector<std::int32_t>& usable,
                             BallastArguments& parsed, std::string& error) {
    // One past the highest usable number, not how many there are: 0,2,3,9 gives 10. It relies on
    // usable being ascending.
    const std::int32_t processor_count = usable.empty() ? 0 : usable.back() + 1;
    std::vector<CommandLineFlag> flags;
    if (!read_flags(arguments, {"--quiet"},
                    {"--latency-processor", "--load-processors", "--memory-node", "--traffic", "--delays", "--point-ms", "--pages",
                     "--tlb-locality"},
                    flags, error)) {
        return false;
    }
    for (const auto& [flag, value] : flags) {
        if (flag == "--quiet") {
            parsed.quiet = true;
            continue;
        }
        bool understood = true;
        std::string expected;
        if (flag == "--latency-processor") {
            understood = parse_whole_number(value, parsed.latency_processor);
            expected = "a logical processor's number";
        } else if (flag == "--load-processors") {
            understood = parse_processor_list(value, processor_count, parsed.load_processors);
            expected = "a list such as 1-7,9 of the logical processors this process may run on (" +
                       processor_list_text(usable) + ")";
        } else if (flag == "--memory-node") {
            std::int32_t node = 0;
            understood = parse_whole_number(value, node);
            parsed.memory_node = node;
            expected = "a NUMA node's number";
        } else if (flag == "--traffic") {
            // The match is exact, so "Read" is refused; without this test any unknown word would
            // end as Copy below.
            understood = value == "read" || value == "write" || value == "copy";
            if (understood) {
                parsed.traffic = value == "read" ? Traffic::Read : value == "write" ? Traffic::Write : Traffic::Copy;
            }
            expected = "read, write or copy";
        } else if (flag == "--delays") {
            understood = parse_delays(value, parsed.delays);
            expected = "a list of at most " + std::to_string(kMostDelays) + " whole numbers from 0 to " +
                       std::to_string(kMostDelay) + " such as 0,100,1000";
        } else if (flag == "--point-ms") {
            // The range is looked at only after the parse succeeds.
            understood = parse_whole_number(value, parsed.point_ms) && parsed.point_ms >= kLeastPointMs &&
                         parsed.point_ms <= kMostPointMs;
            expected = "a whole number from " + std::to_string(kLeastPointMs) + " to " + std::to_string(kMostPointMs);
        } else if (flag == "--tlb-locality") {
            understood = parse_whole_number(value, parsed.tlb_locality) &&
                         is_usable_tlb_locality(parsed.tlb_locality, kMostTlbLocality);
            expected = usable_tlb_locality_text(kMostTlbLocality);
        } else {
            // This branch serves --pages as the one flag left, so a flag added to the list above
            // needs a branch of its own before it.
            understood = value == "small" || value == "huge";
            parsed.pages = value == "huge" ? PageKind::huge : PageKind::small;
            expected = "small or huge";
        }
        if (!understood) {
            error = flag + " takes " + expected + ", not " + shown_value(value);
            return false;
        }
    }
    // The default sweep is calibrated later; its length is bounded all the same.
    const std::size_t point_count = (parsed.delays.empty() ? kMostSweepDelays : parsed.delays.size()) + 1;
    // The extra point is the idle one. 59 delays at 60,000 ms make 60 points and 3,600,000 ms,
    // exactly the limit, and pass; 60 delays make 3,660,000 and are refused. Without --delays the
    // count is 11.
    if (static_cast<std::int64_t>(point_count) * parsed.point_ms > kMostCountedMs) {
        error = std::to_string(point_count) + " points of " + std::to_string(parsed.point_ms) +
                " ms would count for more than an hour; ask for fewer delays or a shorter --point-ms";
        return false;
    }
    return check_processors(usable, parsed, error);
}
