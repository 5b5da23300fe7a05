// A command-line value that must be a whole decimal number: digits only, no sign, no
// white space, no base prefix, and within the range of the type it is read into.
#pragma once

#include <charconv>
#include <string>
#include <system_error>

template <typename Number>
bool parse_whole_number(const std::string& text, Number& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}
