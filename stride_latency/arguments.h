// The conversion of Quarnel's two decimal arguments. The rules are those of the
// standard stoi and stol in base 10, with a 32-bit result on every platform, so that
// a command line means the same on Windows, where long has 32 bits, and on Linux.
#pragma once

#include <cstdint>
#include <string_view>

// The value of one argument, or the text of the error that rejects it.
struct ArgumentValue {
    std::int32_t value;
    std::string_view error;  // empty when the argument converted
};

// Errors name stoi: "invalid stoi argument", "stoi argument out of range".
ArgumentValue convert_offset(std::string_view argument);

// Errors name stol: "invalid stol argument", "stol argument out of range".
ArgumentValue convert_cycles_count(std::string_view argument);
