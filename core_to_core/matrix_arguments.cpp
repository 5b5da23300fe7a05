#include "matrix_arguments.h"

#include <algorithm>

#include "whole_number.h"

const char* const kMatrixUsage =
    "usage: Tesselot [--processors LIST] [--hand-offs N] [--samples N] [--concurrent] [--quiet]\n"
    "  --processors LIST  the logical processors to pair, such as 0-3,8 (default: every one\n"
    "                     this process may run on)\n"
    "  --hand-offs N      one-way hand-offs per sample (default 1000, at most 100000000)\n"
    "  --samples N        timed samples per pair (default 200, at most 1000000)\n"
    "  --concurrent       measure pairs that share no processor and no L3 group at the\n"
    "                     same time\n"
    "  --quiet            no progress on standard error\n";

namespace {

bool parse_count(const std::string& text, std::int32_t most, std::int32_t& value) {
    return parse_whole_number(text, value) && value >= 1 && value <= most;
}

}  // namespace

bool parse_processor_list(const std::string& list, std::vector<std::int32_t>& processors) {
    processors.clear();
    std::size_t start = 0;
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
        // A range past any machine's processors is a mistake, not a request.
        constexpr std::int32_t kMostListed = 1 << 16;
        if (last - first >= kMostListed) return false;
        for (std::int32_t p = first; p <= last; ++p) processors.push_back(p);
        start = end + 1;
    }
    std::sort(processors.begin(), processors.end());
    processors.erase(std::unique(processors.begin(), processors.end()), processors.end());
    return true;
}

bool parse_matrix_arguments(const std::vector<std::string>& arguments, MatrixArguments& parsed,
                            std::string& error) {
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
        if (flag == "--processors" && !parse_processor_list(value, parsed.processors)) {
            error = "--processors takes a list such as 0-3,8, not " + value;
            return false;
        }
        if (flag == "--hand-offs" && !parse_count(value, kMostHandOffs, parsed.hand_offs)) {
            error = "--hand-offs takes a whole number from 1 to " + std::to_string(kMostHandOffs) + ", not " + value;
            return false;
        }
        if (flag == "--samples" && !parse_count(value, kMostSamples, parsed.samples)) {
            error = "--samples takes a whole number from 1 to " + std::to_string(kMostSamples) + ", not " + value;
            return false;
        }
    }
    return true;
}
