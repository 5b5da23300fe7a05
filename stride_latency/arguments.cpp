#include "arguments.h"

#include <cstdint>
#include <limits>
#include <string_view>

namespace {

// White space as the C locale's isspace knows it.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading white space, one optional sign, then decimal digits up to the first
// character that is not one; whatever follows is ignored.
ArgumentValue convert_decimal(std::string_view text, std::string_view invalid_text,
                              std::string_view out_of_range_text) {
    std::size_t at = 0;
    while (at < text.size() && is_space(text[at])) ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    if (at == text.size() || !is_digit(text[at])) return {0, invalid_text};

    // One past the magnitude of the most negative value: once the digits reach it the
    // value is out of range whatever digits follow, so the sum cannot overflow.
    constexpr std::int64_t kBeyond = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 2;
    std::int64_t magnitude = 0;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        if (magnitude < kBeyond) magnitude = magnitude * 10 + (text[at] - '0');
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return {0, out_of_range_text};
    }
    return {static_cast<std::int32_t>(value), {}};
}

}  // namespace

ArgumentValue convert_offset(std::string_view argument) {
    return convert_decimal(argument, "invalid stoi argument", "stoi argument out of range");
}

ArgumentValue convert_cycles_count(std::string_view argument) {
    return convert_decimal(argument, "invalid stol argument", "stol argument out of range");
}
