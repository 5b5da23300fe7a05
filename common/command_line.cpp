/*
 * Turns argument text into flags and processor lists, and builds the text that lists and messages
 * show. The parsers report failure by returning false. read_flags only pairs names with values, so
 * checking a value is left to a later step. Values quoted in messages pass through shown_value,
 * which bounds their length.
 */
#include "command_line.h"

#include <algorithm>

bool parse_processor_list(const std::string& list, std::int32_t processor_count,
                          std::vector<std::int32_t>& processors) {
    // Filled only after every range has passed, so a refused list leaves it empty.
    processors.clear();
    // +1 where a range starts and -1 past its end: the running sum is how many ranges
    // hold each processor.
    std::vector<std::int32_t> range_edges(static_cast<std::size_t>(std::max(processor_count, 0)) + 1, 0);
    std::size_t start = 0;
    // With <=, an empty list or a trailing comma still gives an empty last range, which is
    // refused: "0," fails at start 2.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string range = list.substr(start, end - start);
        const std::size_t dash = range.find('-');
        std::int32_t first = 0;
        std::int32_t last = 0;
        if (!parse_whole_number(range.substr(0, dash), first)) return false;
        if (dash == std::string::npos) last = first;
        else if (!parse_whole_number(range.substr(dash + 1), last) || last < first) return false;
        // Since first <= last, this bounds both indexes, and last + 1 reaches at most the extra
        // slot at the end.
        if (last >= processor_count) return false;
        ++range_edges[static_cast<std::size_t>(first)];
        --range_edges[static_cast<std::size_t>(last) + 1];
        start = end + 1;
    }
    std::int32_t holding = 0;
    for (std::int32_t processor = 0; processor < processor_count; ++processor) {
        // For "0-3,2-5" and 8 processors the sums run 1,1,2,2,1,1,0,0, so 0 to 5 are each pushed
        // once despite the overlap.
        holding += range_edges[static_cast<std::size_t>(processor)];
        if (holding > 0) processors.push_back(processor);
    }
    return true;
}

bool read_flags(const std::vector<std::string>& arguments, const std::vector<std::string>& switches,
                const std::vector<std::string>& valued, std::vector<CommandLineFlag>& flags,
                std::string& error) {
    flags.clear();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        if (std::find(switches.begin(), switches.end(), flag) != switches.end()) {
            flags.push_back({flag, ""});
            continue;
        }
        if (std::find(valued.begin(), valued.end(), flag) == valued.end()) {
            error = "unknown argument " + shown_value(flag);
            return false;
        }
        if (i + 1 == arguments.size()) {
            error = flag + " needs a value";
            return false;
        }
        // The next argument is taken as it stands, even if it looks like a flag, and the loop
        // skips it.
        flags.push_back({flag, arguments[++i]});
    }
    return true;
}

std::string processor_list_text(const std::vector<std::int32_t>& processors) {
    std::string text;
    for (std::size_t first = 0; first < processors.size();) {
        // For 0,1,2,3,8 the first run ends at index 3 and gives "0-3"; the 8 stands alone.
        std::size_t last = first;
        while (last + 1 < processors.size() && processors[last + 1] == processors[last] + 1) ++last;
        if (!text.empty()) text += ',';
        text += std::to_string(processors[first]);
        if (last > first) text += '-' + std::to_string(processors[last]);
        first = last + 1;
    }
    return text;
}

std::string shown_value(const std::string& value) {
    if (value.size() <= kMostShownValueBytes) return value;
    // Cut before a character, not inside one that takes several bytes.
    std::size_t cut = kMostShownValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return value.substr(0, cut) + "... (" + std::to_string(value.size()) + " bytes)";
}

std::string range_error(const std::string& flag, std::uint64_t least, std::uint64_t most, const std::string& value) {
    return flag + " takes a whole number from " + std::to_string(least) + " to " + std::to_string(most) +
           ", not " + shown_value(value);
}
