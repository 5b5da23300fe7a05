/*
 * Holds parse_meridel_arguments to its defaults, to a verdict on each command line of a table, and
 * to a short message for a very long list. The number passed after the command line is the
 * machine's node count, which bounds the node lists. A refusal has to come with an error text and
 * an acceptance without one, so the table checks both. Its first entry is parsed once more after
 * the loop, to check the values it yields.
 */
#include "arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(MeridelArguments, DefaultsWhenNoneAreGiven) {
    MeridelArguments parsed;
    std::string error;
    ASSERT_TRUE(parse_meridel_arguments({}, 4, parsed, error)) << error;
    EXPECT_TRUE(parsed.processor_nodes.empty());
    EXPECT_TRUE(parsed.memory_nodes.empty());
    // Left empty rather than set to a number: main.cpp then picks the chain's size for each memory
    // node from the L3 size and that node's free memory.
    EXPECT_FALSE(parsed.latency_bytes);
    EXPECT_EQ(parsed.bandwidth_bytes, std::uint64_t{1} << 30);
    EXPECT_EQ(parsed.pages, PageKind::small);
    EXPECT_EQ(parsed.traffic, Mix::Read);
    EXPECT_EQ(parsed.tlb_locality, 262144u);
    EXPECT_FALSE(parsed.quiet);
}

// The node count is 5, so 0-4 is the widest range accepted, while 5 and 2-5 each reach one node
// too far.
TEST(MeridelArguments, NodeListsAreBoundedByTheMachinesNodesAndTheRestInRange) {
    struct Case {
        std::vector<std::string> arguments;
        bool accepted;
    };
    // A machine of nodes 0 to 4.
    const Case cases[] = {
        {{"--processor-nodes", "3,0-1,1", "--memory-nodes", "4", "--latency-bytes", "64", "--bandwidth-bytes",
          "274877906944", "--pages", "huge", "--tlb-locality", "65536", "--traffic", "2:1", "--quiet"},
         true},
        {{"--traffic", "nt-write"}, true},
        {{"--traffic", "1:1"}, true},
        // One mix, of those a node's memory streams.
        {{"--traffic", "read,write"}, false},
        {{"--traffic", "triad"}, false},
        {{"--traffic", "Write"}, false},
        {{"--traffic", "1:2"}, false},
        {{"--traffic", ""}, false},
        {{"--traffic"}, false},
        {{"--tlb-locality", "0"}, true},
        {{"--tlb-locality", "274877906944"}, true},
        {{"--tlb-locality", "100"}, false},
        // Windows the prefetchers follow.
        {{"--tlb-locality", "4096"}, false},
        {{"--tlb-locality", "65472"}, false},
        {{"--tlb-locality", "274877907008"}, false},
        {{"--tlb-locality", "-64"}, false},
        {{"--tlb-locality", ""}, false},
        {{"--memory-nodes", "0-4"}, true},
        {{"--memory-nodes", "5"}, false},
        {{"--processor-nodes", "2-5"}, false},
        {{"--processor-nodes", "3-1"}, false},
        {{"--processor-nodes", ""}, false},
        {{"--processor-nodes", "0,"}, false},
        {{"--processor-nodes", "-1"}, false},
        {{"--memory-nodes", "99999999999"}, false},
        {{"--latency-bytes", "63"}, false},
        {{"--latency-bytes", "274877906945"}, false},
        {{"--latency-bytes", "1e9"}, false},
        {{"--bandwidth-bytes", "4095"}, false},
        {{"--bandwidth-bytes", "+4096"}, false},
        {{"--pages", "large"}, false},
        {{"--pages"}, false},
        {{"--processors", "0"}, false},
        {{"0"}, false},
    };
    for (const Case& c : cases) {
        MeridelArguments parsed;
        std::string error;
        std::string joined;
        // Brackets keep an empty argument visible in a failure: --traffic with an empty value
        // prints as [--traffic][], and without a value as [--traffic].
        for (const std::string& a : c.arguments) joined += "[" + a + "]";
        EXPECT_EQ(parse_meridel_arguments(c.arguments, 5, parsed, error), c.accepted) << joined;
        EXPECT_EQ(error.empty(), c.accepted) << joined << ": " << error;
    }

    MeridelArguments parsed;
    std::string error;
    ASSERT_TRUE(parse_meridel_arguments(cases[0].arguments, 5, parsed, error));
    // The list 3,0-1,1 comes back in ascending order, with node 1 kept once though it is named
    // twice.
    EXPECT_EQ(parsed.processor_nodes, (std::vector<std::int32_t>{0, 1, 3}));
    EXPECT_EQ(parsed.memory_nodes, std::vector<std::int32_t>{4});
    EXPECT_EQ(parsed.latency_bytes, 64u);
    // 256 GiB is the 274877906944 of the command line, which does not fit in 32 bits.
    EXPECT_EQ(parsed.bandwidth_bytes, std::uint64_t{256} << 30);
    EXPECT_EQ(parsed.pages, PageKind::huge);
    EXPECT_EQ(parsed.traffic, Mix::TwoToOne);
    EXPECT_EQ(parsed.tlb_locality, 65536u);
    EXPECT_TRUE(parsed.quiet);
}

TEST(MeridelArguments, AListOfThousandsOfRangesIsCutShortInTheMessage) {
    std::string list;
    // Makes 4000 characters that name node 9 on a machine of nodes 0 and 1, so a message quoting
    // the whole list would break the limit of 200.
    for (int i = 0; i < 2000; ++i) list += "9,";
    MeridelArguments parsed;
    std::string error;
    EXPECT_FALSE(parse_meridel_arguments({"--memory-nodes", list}, 2, parsed, error));
    EXPECT_LT(error.size(), 200u) << error;
}
