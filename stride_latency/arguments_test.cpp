/*
 * Puts one table of texts through both conversions, which must agree on the value and on the kind
 * of refusal and differ only in the function their errors name.
 */
#include "arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

TEST(Arguments, ConvertLikeStoiAndStolWithA32BitResult) {
    enum class Outcome { Value, Invalid, OutOfRange };
    struct Case {
        const char* text;
        Outcome outcome;
        std::int32_t value;
    };
    // The range is judged by the value and not by the number of digits: the long run of zeros
    // before 64 is accepted, while the long run of nines would overflow even a 64-bit sum if every
    // digit were added. A sign must be single and directly before the digits, so "+-5" and "+ 5"
    // are invalid.
    const Case cases[] = {
        {"64", Outcome::Value, 64},
        {" +64", Outcome::Value, 64},
        {"\t\n\v\f\r-7", Outcome::Value, -7},
        {"64kb", Outcome::Value, 64},
        {"64 1", Outcome::Value, 64},
        {"0x40", Outcome::Value, 0},  // no base prefix in base 10
        {"000000000000000000000064", Outcome::Value, 64},
        {"2147483647", Outcome::Value, 2'147'483'647},
        {"-2147483648", Outcome::Value, -2'147'483'647 - 1},
        {"abc", Outcome::Invalid, 0},
        {"", Outcome::Invalid, 0},
        {"-", Outcome::Invalid, 0},
        {"+-5", Outcome::Invalid, 0},
        {"+ 5", Outcome::Invalid, 0},
        {"3000000000", Outcome::OutOfRange, 0},
        {"2147483648", Outcome::OutOfRange, 0},  // fits a 64-bit long, not the result
        {"-2147483649", Outcome::OutOfRange, 0},
        {"99999999999999999999999999", Outcome::OutOfRange, 0},
    };
    for (const Case& c : cases) {
        const ArgumentValue offset = convert_offset(c.text);
        const ArgumentValue cycles_count = convert_cycles_count(c.text);
        // The 0 in the refused rows is a filler that is not compared.
        switch (c.outcome) {
            case Outcome::Value:
                // The value alone would not prove success: "0x40" rightly gives 0, which is also
                // what a refusal carries.
                EXPECT_EQ(offset.error, "") << '"' << c.text << '"';
                EXPECT_EQ(offset.value, c.value) << '"' << c.text << '"';
                EXPECT_EQ(cycles_count.error, "") << '"' << c.text << '"';
                EXPECT_EQ(cycles_count.value, c.value) << '"' << c.text << '"';
                break;
            case Outcome::Invalid:
                EXPECT_EQ(offset.error, "invalid stoi argument") << '"' << c.text << '"';
                EXPECT_EQ(cycles_count.error, "invalid stol argument") << '"' << c.text << '"';
                break;
            case Outcome::OutOfRange:
                EXPECT_EQ(offset.error, "stoi argument out of range") << '"' << c.text << '"';
                EXPECT_EQ(cycles_count.error, "stol argument out of range") << '"' << c.text << '"';
                break;
        }
    }
}
