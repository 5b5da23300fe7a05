#include "arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The logical processors of the machine the arguments are read for.
constexpr std::int32_t kProcessors = 16;

}  // namespace

TEST(BallastArguments, ParsesEveryFlagAndKeepsTheDefaultsOfTheOthers) {
    struct Case {
        std::vector<std::string> arguments;
        BallastArguments expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{"--latency-processor", "3", "--load-processors", "7,0-2", "--quiet"},
         {3, {0, 1, 2, 7}, Traffic::Read, {}, 250, PageKind::small, kDefaultTlbLocalityBytes, true}},
        {{"--traffic", "copy", "--delays", "1000,0,100000,0", "--point-ms", "60000"},
         {0, {}, Traffic::Copy, {1000, 0, 100000, 0}, 60000, PageKind::small, kDefaultTlbLocalityBytes, false}},
        {{"--traffic", "write", "--point-ms", "1", "--pages", "huge", "--tlb-locality", "0"},
         {0, {}, Traffic::Write, {}, 1, PageKind::huge, 0, false}},
        {{"--tlb-locality", "4096"}, {0, {}, Traffic::Read, {}, 250, PageKind::small, 4096, false}},
        {{"--tlb-locality", "274877906944"}, {0, {}, Traffic::Read, {}, 250, PageKind::small, 274877906944, false}},
        // A later value of a flag replaces the earlier one.
        {{"--traffic", "write", "--traffic", "read", "--delays", "5", "--delays", "6,7"},
         {0, {}, Traffic::Read, {6, 7}, 250, PageKind::small, kDefaultTlbLocalityBytes, false}},
    };
    for (const Case& c : cases) {
        BallastArguments parsed;
        std::string error;
        ASSERT_TRUE(parse_ballast_arguments(c.arguments, kProcessors, parsed, error)) << error;
        EXPECT_EQ(parsed.latency_processor, c.expected.latency_processor);
        EXPECT_EQ(parsed.load_processors, c.expected.load_processors);
        EXPECT_EQ(parsed.traffic, c.expected.traffic);
        EXPECT_EQ(parsed.delays, c.expected.delays);
        EXPECT_EQ(parsed.point_ms, c.expected.point_ms);
        EXPECT_EQ(parsed.pages, c.expected.pages);
        EXPECT_EQ(parsed.tlb_locality, c.expected.tlb_locality);
        EXPECT_EQ(parsed.quiet, c.expected.quiet);
    }
}

TEST(BallastArguments, RefusesWhatIsNotAValueOfItsFlag) {
    const std::vector<std::string> refused[] = {
        {"--bogus"},
        {"--quiet", "extra"},
        {"--latency-processor"},
        {"--latency-processor", "-1"},
        {"--latency-processor", "1.5"},
        {"--latency-processor", "99999999999"},
        {"--load-processors", "3-1"},
        {"--load-processors", ""},
        {"--load-processors", "0-70000"},
        {"--load-processors", "16"},
        {"--load-processors", "2147483647"},
        {"--traffic", "Read"},
        {"--traffic", ""},
        {"--delays", ""},
        {"--delays", "0,,5"},
        {"--delays", "5,"},
        {"--delays", "100001"},
        {"--delays", "-3"},
        {"--point-ms", "0"},
        {"--point-ms", "60001"},
        {"--point-ms", "2e3"},
        {"--pages", "large"},
        {"--tlb-locality", "100"},
        {"--tlb-locality", "274877907008"},
        {"--tlb-locality", "-64"},
        {"--tlb-locality", ""},
    };
    for (const std::vector<std::string>& arguments : refused) {
        BallastArguments parsed;
        std::string error;
        EXPECT_FALSE(parse_ballast_arguments(arguments, kProcessors, parsed, error)) << arguments[0];
        EXPECT_NE(error, "") << arguments[0];
    }
}
