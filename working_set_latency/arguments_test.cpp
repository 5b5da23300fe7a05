/*
 * Hands lists of command-line words, without the program name, to parse_working_set_arguments and
 * checks its return value, its error text and the fields it fills. One test fixes what an empty
 * command line gives. The other runs a table of whole command lines, so that rules between options
 * are tried as well as single values, and then parses a few accepted lines again to read what was
 * stored.
 */
#include "arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(WorkingSetArguments, DefaultsWhenNoneAreGiven) {
    WorkingSetArguments parsed;
    std::string error;
    // An empty command line is valid. The fields are worth reading only after a successful parse,
    // so a refusal ends the test here and prints its error.
    ASSERT_TRUE(parse_working_set_arguments({}, parsed, error)) << error;
    EXPECT_EQ(parsed.processor, 0);
    EXPECT_EQ(parsed.from, 4096u);
    // An unset upper end is a state of its own: main then derives the largest set from the L3 size
    // and the available memory, and never takes it below `from`.
    EXPECT_FALSE(parsed.to);
    EXPECT_EQ(parsed.steps_per_octave, 2);
    EXPECT_EQ(parsed.pages, PageKind::small);
    // 256 KiB, four times 65536, the smallest nonzero window that the table below accepts.
    EXPECT_EQ(parsed.tlb_locality, 262144u);
    EXPECT_FALSE(parsed.quiet);
    EXPECT_FALSE(parsed.memory_node);
}

TEST(WorkingSetArguments, TakesWholeNumbersInRangeAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> arguments;
        bool accepted;
    };
    // Limits are tried from both sides. For --to, 274877906944 (2^38) passes and one byte more is
    // refused; for --from, 64 passes and 63 does not. A window of 65600 is 1025 lines of 64 bytes,
    // so it need not be a power of two. Sixteen walks need sixteen lines: 1024 bytes hold them,
    // 960 bytes hold 15. The first row is parsed again after the loop by its index, so it must
    // stay first.
    const Case cases[] = {
        {{"--processor", "3", "--from", "64", "--to", "274877906944", "--steps-per-octave", "64", "--pages", "huge",
          "--tlb-locality", "0", "--quiet"},
         true},
        {{"--tlb-locality", "65536"}, true},
        {{"--tlb-locality", "65600"}, true},
        {{"--tlb-locality", "274877906944"}, true},
        {{"--tlb-locality", "100"}, false},  // not whole lines
        // Windows the prefetchers follow.
        {{"--tlb-locality", "64"}, false},
        {{"--tlb-locality", "16384"}, false},
        {{"--tlb-locality", "65472"}, false},
        {{"--tlb-locality", "274877906880", "--tlb-locality", "274877907008"}, false},
        {{"--tlb-locality", "-64"}, false},
        {{"--tlb-locality", ""}, false},
        {{"--from", "8192", "--to", "8192"}, true},
        {{"--to", "64"}, false},  // the default --from would lie above it
        {{"--from", "1000000", "--to", "999999"}, false},
        {{"--from", "63"}, false},
        {{"--to", "274877906945"}, false},
        {{"--from", "99999999999999999999999"}, false},
        {{"--from", "4k"}, false},
        {{"--from", "+4096"}, false},
        {{"--from", "-4096"}, false},
        {{"--from", " 4096"}, false},
        {{"--from", ""}, false},
        {{"--steps-per-octave", "0"}, false},
        {{"--steps-per-octave", "65"}, false},
        {{"--processor", "-1"}, false},
        {{"--processor", "65537"}, false},
        {{"--pages", "large"}, false},
        {{"--pages"}, false},
        {{"--quiet", "--verbose"}, false},
        {{"4096"}, false},
        {{"--owner", "2", "--owner-access", "read"}, true},
        {{"--owner-access", "write", "--owner", "65536"}, true},
        {{"--owner", "2"}, false},  // how it owns the lines is not said
        {{"--owner-access", "write"}, false},
        {{"--owner", "2", "--owner-access", "modified"}, false},
        {{"--owner", "-1", "--owner-access", "read"}, false},
        {{"--owner", "65537", "--owner-access", "read"}, false},
        {{"--owner", "0", "--owner-access", "read"}, false},  // the walk's own processor
        {{"--processor", "3", "--owner", "3", "--owner-access", "write"}, false},
        // The owner's walk takes one line of each 128-byte pair: a pass of 8 of them at least.
        {{"--owner", "1", "--owner-access", "read", "--from", "1024", "--to", "1024"}, true},
        {{"--owner", "1", "--owner-access", "write", "--from", "960"}, false},
        {{"--owner", "1", "--owner-access", "read", "--from", "64", "--to", "4096"}, false},
        {{"--chains", "1"}, true},
        {{"--chains", "16", "--from", "1024"}, true},
        {{"--chains", "0"}, false},
        {{"--chains", "17"}, false},
        {{"--chains", "2.5"}, false},
        {{"--chains", "16", "--from", "960"}, false},  // fewer lines than walks
        {{"--chains", "2", "--from", "64", "--to", "64"}, false},
        {{"--chains", "1", "--from", "64"}, true},
        // One walk's lap follows each of the owner's passes.
        {{"--chains", "2", "--owner", "1", "--owner-access", "read"}, false},
        {{"--chains", "1", "--owner", "1", "--owner-access", "read"}, true},
        // Any node number is taken here; whether the machine has it is asked later.
        {{"--memory-node", "0"}, true},
        {{"--memory-node", "65536", "--owner", "1", "--owner-access", "write"}, true},
        {{"--memory-node", "65537"}, false},
        {{"--memory-node", "-1"}, false},
        {{"--memory-node", "x"}, false},
        {{"--memory-node", ""}, false},
        {{"--memory-node"}, false},
    };
    for (const Case& c : cases) {
        // A fresh result and error for each row, so that nothing an earlier row stored or reported
        // can decide this one.
        WorkingSetArguments parsed;
        std::string error;
        std::string joined;
        // The brackets make empty words and leading spaces visible in a failure message: the row
        // with " 4096" prints as [--from][ 4096].
        for (const std::string& a : c.arguments) joined += "[" + a + "]";
        EXPECT_EQ(parse_working_set_arguments(c.arguments, parsed, error), c.accepted) << joined;
        // The error text must agree with the return value both ways: a refusal says why, since
        // main prints that text, and an accepted line leaves it empty.
        EXPECT_EQ(error.empty(), c.accepted) << joined << ": " << error;
    }

    WorkingSetArguments parsed;
    std::string error;
    ASSERT_TRUE(parse_working_set_arguments(cases[0].arguments, parsed, error));
    EXPECT_EQ(parsed.processor, 3);
    EXPECT_EQ(parsed.from, 64u);
    // The cast widens 256 before the shift, which would overflow a 32-bit int; the result is
    // 274877906944, as in the row. Comparing the optional itself makes an unset value fail the
    // check instead of being dereferenced.
    EXPECT_EQ(parsed.to, std::uint64_t{256} << 30);
    EXPECT_EQ(parsed.steps_per_octave, 64);
    EXPECT_EQ(parsed.pages, PageKind::huge);
    // Zero is kept as given and not replaced by the default of 262144, although the table refuses
    // small nonzero windows such as 64 and 16384.
    EXPECT_EQ(parsed.tlb_locality, 0u);
    EXPECT_TRUE(parsed.quiet);
    EXPECT_FALSE(parsed.owner);
    EXPECT_EQ(parsed.chains, 1);

    WorkingSetArguments owned;
    // The access comes before the processor here, so the two halves of the owner must be put
    // together whatever their order.
    ASSERT_TRUE(parse_working_set_arguments({"--owner-access", "write", "--owner", "5"}, owned, error));
    // The owner is optional, and the next two lines dereference it, so the test must stop if it is
    // unset.
    ASSERT_TRUE(owned.owner);
    EXPECT_EQ(owned.owner->processor, 5);
    EXPECT_EQ(owned.owner->access, OwnerAccess::write);

    WorkingSetArguments chains;
    ASSERT_TRUE(parse_working_set_arguments({"--chains", "8", "--memory-node", "2"}, chains, error));
    EXPECT_EQ(chains.chains, 8);
    EXPECT_EQ(chains.memory_node, 2);
}
