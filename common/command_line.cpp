#include "command_line.h"

#include <algorithm>
#include <charconv>
#include <system_error>

bool parse_digits(const std::string& text, std::int32_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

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
        if (!parse_digits(range.substr(0, dash), first)) return false;
        if (dash == std::string::npos) last = first;
        else if (!parse_digits(range.substr(dash + 1), last) || last < first) return false;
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
