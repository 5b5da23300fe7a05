/*
 * Checks parse_ballast_arguments through two tables and one long input. Accepted command lines are
 * compared with the expected result field by field, and refused ones by a fragment that the error
 * must contain. The usable processors are handed in as a list, so the results do not depend on the
 * machine that runs the tests. Several rows sit right at a limit or one step past it, so a changed
 * constant in arguments.h shows up here.
 */
#include "arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The logical processors the process may run on, on a machine of 16.
const std::vector<std::int32_t> kUsable = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The load processors expected when no flag names any, because the latency processor defaults to
// 0.
const std::vector<std::int32_t> kAllButZero = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// A long list: "0,1,2,...", or "0,0,0,..." of `count` items.
std::string list_of(std::size_t count, bool counting) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        // The comma goes before each item but the first, so no trailing comma is left for the
        // parser to refuse.
        if (i > 0) list += ',';
        list += std::to_string(counting ? i : 0);
    }
    return list;
}

}  // namespace

TEST(BallastArguments, ParsesEveryFlagAndKeepsTheDefaultsOfTheOthers) {
    // The expected values are filled in by position, in the order of the fields of
    // BallastArguments: a field added or moved there means every row below has to follow.
    struct Case {
        std::vector<std::string> arguments;
        BallastArguments expected;
    };
    // The processor list "7,0-2" comes back sorted as 0,1,2,7, while the delays keep their order
    // and their repeats, as in 1000,0,100000,0. With the most delays there are 1,001 points, and
    // at 3,596 ms they come to 3,599,596 ms, just under the hour. The largest locality,
    // 274877906944, is 256 shifted left by 30, the value of kMostTlbLocality itself.
    const Case cases[] = {
        {{}, {0, kAllButZero, Traffic::Read, {}, 250, PageKind::small, kDefaultTlbLocalityBytes, false, std::nullopt}},
        {{"--latency-processor", "3", "--load-processors", "7,0-2", "--quiet"},
         {3, {0, 1, 2, 7}, Traffic::Read, {}, 250, PageKind::small, kDefaultTlbLocalityBytes, true, std::nullopt}},
        // Every other usable processor by default, around the latency processor.
        {{"--latency-processor", "15"}, {15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, Traffic::Read, {}, 250, PageKind::small, kDefaultTlbLocalityBytes, false, std::nullopt}},
        {{"--traffic", "copy", "--delays", "1000,0,100000,0", "--point-ms", "60000"},
         {0, kAllButZero, Traffic::Copy, {1000, 0, 100000, 0}, 60000, PageKind::small, kDefaultTlbLocalityBytes, false, std::nullopt}},
        {{"--traffic", "write", "--point-ms", "20", "--pages", "huge"},
         {0, kAllButZero, Traffic::Write, {}, 20, PageKind::huge, kDefaultTlbLocalityBytes, false, std::nullopt}},
        {{"--tlb-locality", "0"}, {0, kAllButZero, Traffic::Read, {}, 250, PageKind::small, 0, false, std::nullopt}},
        {{"--tlb-locality", "65536"}, {0, kAllButZero, Traffic::Read, {}, 250, PageKind::small, 65536, false, std::nullopt}},
        {{"--tlb-locality", "274877906944"}, {0, kAllButZero, Traffic::Read, {}, 250, PageKind::small, 274877906944, false, std::nullopt}},
        // A later value of a flag replaces the earlier one.
        {{"--traffic", "write", "--traffic", "read", "--delays", "5", "--delays", "6,7"},
         {0, kAllButZero, Traffic::Read, {6, 7}, 250, PageKind::small, kDefaultTlbLocalityBytes, false, std::nullopt}},
        // At the bounds: the most delays, and an hour of counting (59 delays and the idle
        // point at a minute each); the default sweep at a minute a point.
        {{"--delays", list_of(kMostDelays, false), "--point-ms", "3596"},
         {0, kAllButZero, Traffic::Read, std::vector<std::int32_t>(kMostDelays, 0), 3596, PageKind::small, kDefaultTlbLocalityBytes, false, std::nullopt}},
        {{"--delays", list_of(59, false), "--point-ms", "60000"},
         {0, kAllButZero, Traffic::Read, std::vector<std::int32_t>(59, 0), 60000, PageKind::small, kDefaultTlbLocalityBytes, false, std::nullopt}},
        {{"--point-ms", "60000"}, {0, kAllButZero, Traffic::Read, {}, 60000, PageKind::small, kDefaultTlbLocalityBytes, false, std::nullopt}},
        // Any node number: which nodes exist and have memory is the census's to say.
        {{"--memory-node", "0"}, {0, kAllButZero, Traffic::Read, {}, 250, PageKind::small, kDefaultTlbLocalityBytes, false, 0}},
        {{"--memory-node", "63", "--load-processors", "1"}, {0, {1}, Traffic::Read, {}, 250, PageKind::small, kDefaultTlbLocalityBytes, false, 63}},
    };
    for (const Case& c : cases) {
        // Fresh for each row, since the parser writes only the fields whose flags are given and
        // the rest must show their defaults, not what an earlier row left.
        BallastArguments parsed;
        std::string error;
        // An assertion rather than an expectation: after a refusal the fields below would mean
        // nothing, so the test stops and prints the parser's own message.
        ASSERT_TRUE(parse_ballast_arguments(c.arguments, kUsable, parsed, error)) << error;
        EXPECT_EQ(parsed.latency_processor, c.expected.latency_processor);
        EXPECT_EQ(parsed.load_processors, c.expected.load_processors);
        EXPECT_EQ(parsed.traffic, c.expected.traffic);
        // Vectors compare element by element, so a sorted or deduplicated list of delays would
        // fail here.
        EXPECT_EQ(parsed.delays, c.expected.delays);
        EXPECT_EQ(parsed.point_ms, c.expected.point_ms);
        EXPECT_EQ(parsed.pages, c.expected.pages);
        EXPECT_EQ(parsed.tlb_locality, c.expected.tlb_locality);
        EXPECT_EQ(parsed.quiet, c.expected.quiet);
        // Compares optionals, so asking for node 0 and asking for no node stay two different
        // results.
        EXPECT_EQ(parsed.memory_node, c.expected.memory_node);
    }
}

// Each refusal with what its message must say; where only a few processors are usable,
// the message names them, not the machine's range.
TEST(BallastArguments, RefusesWhatIsNotAValueOfItsFlagAndSaysWhy) {
    // The fragment is only part of the message, which leaves the rest of the wording free to
    // change.
    struct Case {
        std::vector<std::int32_t> usable;
        std::vector<std::string> arguments;
        std::string said;
    };
    // Processor 0 is missing on purpose: with no flags at all the default latency processor is
    // then refused.
    const std::vector<std::int32_t> four_to_six = {4, 5, 6};
    // Some rows fix which check speaks first. 20,000 delays at a minute each break both limits,
    // and the message must be about the count, because the list is refused before the time is
    // added up. With 4-6 usable, 7 lies past the end and is refused as a value of its flag, while
    // 2 lies below the first one and is refused by the later check of each processor. 3,597 ms
    // over 1,001 points is 3,600,597 ms, one step past the longest window accepted above.
    const Case cases[] = {
        {kUsable, {"--bogus"}, "unknown argument --bogus"},
        {kUsable, {"--quiet", "extra"}, "unknown argument extra"},
        {kUsable, {"--latency-processor"}, "needs a value"},
        {kUsable, {"--latency-processor", "-1"}, "not -1"},
        {kUsable, {"--latency-processor", "1.5"}, "not 1.5"},
        {kUsable, {"--latency-processor", "99999999999"}, "not 99999999999"},
        {kUsable, {"--latency-processor", "16"}, "logical processor 16 is not one this process may run on (0-15)"},
        {kUsable, {"--load-processors", "3-1"}, "not 3-1"},
        {kUsable, {"--load-processors", ""}, "--load-processors takes"},
        {kUsable, {"--load-processors", "0-70000"}, "may run on (0-15), not 0-70000"},
        {kUsable, {"--load-processors", "16"}, "may run on (0-15), not 16"},
        {kUsable, {"--load-processors", "2147483647"}, "not 2147483647"},
        {kUsable, {"--load-processors", "0-1"}, "logical processor 0 runs the latency thread"},
        {kUsable, {"--memory-node", "-1"}, "--memory-node takes a NUMA node's number, not -1"},
        {kUsable, {"--memory-node", "one"}, "not one"},
        {kUsable, {"--memory-node"}, "needs a value"},
        {kUsable, {"--traffic", "Read"}, "read, write or copy, not Read"},
        {kUsable, {"--traffic", ""}, "--traffic takes"},
        {kUsable, {"--delays", ""}, "--delays takes"},
        {kUsable, {"--delays", "0,,5"}, "not 0,,5"},
        {kUsable, {"--delays", "5,"}, "not 5,"},
        {kUsable, {"--delays", "100001"}, "from 0 to 100000"},
        {kUsable, {"--delays", "-3"}, "not -3"},
        {kUsable, {"--delays", list_of(kMostDelays + 1, false)}, "at most 1000 whole numbers"},
        {kUsable, {"--delays", list_of(20'000, false), "--point-ms", "60000"}, "at most 1000 whole numbers"},
        {kUsable, {"--delays", list_of(60, false), "--point-ms", "60000"}, "61 points of 60000 ms"},
        {kUsable, {"--delays", list_of(kMostDelays, false), "--point-ms", "3597"}, "more than an hour"},
        {kUsable, {"--point-ms", "0"}, "from 20 to 60000, not 0"},
        // Windows so short that the latency thread may make no load in one.
        {kUsable, {"--point-ms", "1"}, "from 20 to 60000, not 1"},
        {kUsable, {"--point-ms", "19"}, "from 20 to 60000, not 19"},
        {kUsable, {"--point-ms", "60001"}, "not 60001"},
        {kUsable, {"--point-ms", "2e3"}, "not 2e3"},
        {kUsable, {"--pages", "large"}, "small or huge, not large"},
        {kUsable, {"--tlb-locality", "100"}, "--tlb-locality"},
        // Windows the prefetchers follow.
        {kUsable, {"--tlb-locality", "4096"}, "from 65536 (in smaller windows the prefetchers follow the walk)"},
        {kUsable, {"--tlb-locality", "65472"}, "--tlb-locality"},
        {kUsable, {"--tlb-locality", "274877907008"}, "--tlb-locality"},
        {kUsable, {"--tlb-locality", "-64"}, "--tlb-locality"},
        {kUsable, {"--tlb-locality", ""}, "--tlb-locality"},
        // taskset -c 4-6: processors 0 to 3 exist but are not this process's.
        {four_to_six, {}, "logical processor 0 is not one this process may run on (4-6)"},
        {four_to_six, {"--latency-processor", "4", "--load-processors", "7"}, "may run on (4-6), not 7"},
        {four_to_six, {"--latency-processor", "4", "--load-processors", "2"},
         "logical processor 2 is not one this process may run on (4-6)"},
        {{0, 2, 3, 9}, {"--latency-processor", "1"}, "may run on (0,2-3,9)"},
        // taskset -c 5: the latency thread takes the only processor.
        {{5}, {"--latency-processor", "5", "--delays", "0,100"},
         "no logical processor is left for the load threads: this process may run on 5 only"},
    };
    for (const Case& c : cases) {
        BallastArguments parsed;
        std::string error;
        // An expectation, so one wrong row does not hide the others; the fragment is printed to
        // tell which row failed.
        EXPECT_FALSE(parse_ballast_arguments(c.arguments, c.usable, parsed, error)) << c.said;
        // find returns npos when the fragment is absent, and the whole message is then printed.
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

// A value of thousands of characters is cut short in the message: its start and its length.
TEST(BallastArguments, ShowsALongValueCutShort) {
    // The numbers 0 to 9999 take 38,890 digits and 9,999 commas, 48,889 characters in all. The
    // list is refused because it runs past processor 15.
    const std::string processors = list_of(10'000, true);
    BallastArguments parsed;
    std::string error;
    ASSERT_FALSE(parse_ballast_arguments({"--load-processors", processors}, kUsable, parsed, error));
    // The limit covers the whole message, with the flag's name and the text of what it takes, not
    // just the shortened value.
    EXPECT_LT(error.size(), 300u) << error;
    // The message must keep at least the first 40 characters of the value, enough to recognise
    // what was typed.
    const std::string start = processors.substr(0, 40);
    const std::string length = std::to_string(processors.size());
    EXPECT_NE(error.find(", not " + start), std::string::npos) << error;
    // The length reported is that of the full value, not of the part shown.
    EXPECT_NE(error.find("... (" + length + " bytes)"), std::string::npos) << error;
}
