#include "matrix_arguments.h"

#include <algorithm>
#include <charconv>
#include <system_error>

const char* const kMatrixUsage =
    "usage: Tesselot [--processors LIST] [--hand-offs N] [--samples N] [--concurrent] [--quiet]\n"
    "  --processors LIST  the logical processors to pair, such as 0-3,8 (default: every one\n"
    "                     this process may run on)\n"
    "  --hand-offs N      one-way hand-offs per sample (default 1000, at most 100000000)\n"
    "  --samples N        timed samples per pair (default: 20 and more until the median is\n"
    "                     known within 2%, at most 200; at most 1000000)\n"
    "  --concurrent       measure pairs that share no processor and no L3 group at the\n"
    "                     same time\n"
    "  --quiet            no progress on standard error\n";

namespace {

// A whole decimal number, digits only, in 32 bits.
bool parse_digits(const std::string& text, std::int32_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

bool parse_count(const std::string& text, std::int32_t most, std::int32_t& value) {
    return parse_digits(text, value) && value >= 1 && value <= most;
}

// A refused value as the message shows it: a list of thousands of ranges is cut short.
std::string shown_value(const std::string& value) {
    constexpr std::size_t kMostShown = 80;
    return value.size() <= kMostShown ? value : value.substr(0, kMostShown) + "...";
}

}  // namespace

bool parse_processor_list(const std::string& list, std::int32_t processor_count,
                          std::vector<std::int32_t>& processors) {
    processors.clear();
    // +1 where a range starts and -1 past its end: the running sum is how many ranges
    // hold each processor.
    std::vector<std::int32_t> range_edges(static_cast<std::size_t>(std::max(processor_count, 0)) + 1, 0);
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string range = list.substr(start, end - start);
        const std::size_t dash = range.find('-');
        std::int32_t first = 0;
        std::int32_t last = 0;
        if (!parse_digits(range.substr(0, dash), first)) return false;
        if (dash == std::string::npos) last = first;
        else if (!parse_digits(range.substr(dash + 1), last) || last < first) return false;
        if (last >= processor_count) return false;
        ++range_edges[static_cast<std::size_t>(first)];
        --range_edges[static_cast<std::size_t>(last) + 1];
        start = end + 1;
    }
    std::int32_t holding = 0;
    for (std::int32_t processor = 0; processor < processor_count; ++processor) {
        holding += range_edges[static_cast<std::size_t>(processor)];
        if (holding > 0) processors.push_back(processor);
    }
    return true;
}

bool parse_matrix_arguments(const std::vector<std::string>& arguments, std::int32_t processor_count,
                            MatrixArguments& parsed, std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        if (flag == "--quiet" || flag == "--concurrent") {
            (flag == "--quiet" ? parsed.quiet : parsed.concurrent) = true;
            continue;
        }
        if (flag != "--processors" && flag != "--hand-offs" && flag != "--samples") {
            error = "unknown argument " + flag;
            return false;
        }
        if (i + 1 == arguments.size()) {
            error = flag + " needs a value";
            return false;
        }
        const std::string& value = arguments[++i];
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
        if (flag == "--samples") parsed.samples = samples;
    }
    return true;
}
