// The pieces of command-line parsing the programs share: whole decimal numbers and
// lists of logical processors, and how a value the user gave is shown back in a message.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

// A command-line value that must be a whole decimal number: digits only, no sign, no
// white space, no base prefix, and within the range of the type it is read into.
template <typename Number>
bool parse_whole_number(const std::string& text, Number& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// A whole number of the value's type from `least` to `most`; `value` is left alone
// when the text is not one.
template <typename Number>
bool parse_in_range(const std::string& text, Number least, Number most, Number& value) {
    Number parsed{};
    if (!parse_whole_number(text, parsed) || parsed < least || parsed > most) return false;
    value = parsed;
    return true;
}

// The message for a value of `flag` that is not a whole number from `least` to `most`.
std::string range_error(const std::string& flag, std::uint64_t least, std::uint64_t most, const std::string& value);

// One flag of a command line with its value (empty for a switch).
struct CommandLineFlag {
    std::string name;
    std::string value;
};

// The arguments as flags in the order given: each of `switches` alone, each of `valued`
// with the argument after it; false with `error` set for any other argument or for a
// flag that lacks its value.
bool read_flags(const std::vector<std::string>& arguments, const std::vector<std::string>& switches,
                const std::vector<std::string>& valued, std::vector<CommandLineFlag>& flags,
                std::string& error);

// A processor list such as "0-3,8" of numbers below `processor_count`, ascending and
// without repeats; false when it is not one. Every range is checked before any is
// expanded, and the work grows with the list and the count, not with the numbers.
bool parse_processor_list(const std::string& list, std::int32_t processor_count,
                          std::vector<std::int32_t>& processors);

// The processors, ascending and distinct, as the shortest list parse_processor_list
// reads back, such as "0-3,8"; empty for none.
std::string processor_list_text(const std::vector<std::int32_t>& processors);

// A value as a message shows it: whole up to kMostShownValueBytes, else its start and
// how many bytes it had, so that a list of ten thousand processors cannot bury the message.
constexpr std::size_t kMostShownValueBytes = 64;
std::string shown_value(const std::string& value);
