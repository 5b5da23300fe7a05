// The pieces of command-line parsing the programs share: whole decimal numbers and
// lists of logical processors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A whole decimal number, digits only, in 32 bits.
bool parse_digits(const std::string& text, std::int32_t& value);

// A processor list such as "0-3,8", ascending and without repeats; false when it is not one.
bool parse_processor_list(const std::string& list, std::vector<std::int32_t>& processors);
