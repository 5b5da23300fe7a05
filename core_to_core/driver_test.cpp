/*
 * Checks the choice of partners, the processor gate and the printed result against tables of
 * expected values, with censuses and query entries built by hand instead of read from the machine.
 * One partner table feeds bare counts to the arithmetic. The other builds an answer of masks,
 * counts a census from that same answer and passes both on, so that the two inputs agree. A
 * mismatch is reported with its row, and the loop goes on to the next.
 */
#include "driver.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The five counts share a type, so swapped arguments would compile unnoticed; their order is the
// one given beside the table's census field.
ProcessorCensus census_of(std::int32_t numa_nodes, std::int32_t packages, std::int32_t cores,
                          std::int32_t logical_processors, std::int32_t l3_caches) {
    ProcessorCensus census{};
    census.numa_nodes = numa_nodes;
    census.packages = packages;
    census.cores = cores;
    census.logical_processors = logical_processors;
    census.l3_caches = l3_caches;
    return census;
}

}  // namespace

TEST(ChoosePartners, MeasuresThePairsTheTopologyHas) {
    constexpr std::optional<std::int32_t> none;
    struct Case {
        const char* name;
        ProcessorCensus census;  // numa nodes, packages, cores, logical processors, L3 caches
        std::optional<std::int32_t> same_l3_group;
        std::optional<std::int32_t> other_l3_group;
    };
    // All divisions drop the fraction. Two L3 groups over 6 cores and 12 processors give 12 / 6 =
    // 2, then 2 x (6 / 2) = 6. Three L3 caches over two packages give 3 / 2 = 1, which is not
    // above 1, so the second partner is left out. With 2 cores under 4 caches the product is 2 x
    // (2 / 4) = 0, and partner 0 is dropped.
    const Case cases[] = {
        {"one L3 group of several cores", census_of(1, 1, 15, 15, 1), 1, none},
        {"one L3 group of SMT cores", census_of(1, 1, 8, 16, 1), 2, none},
        {"one core", census_of(1, 1, 1, 2, 1), none, none},
        {"two L3 groups per package and node", census_of(1, 1, 6, 12, 2), 2, 6},
        {"four L3 groups of two SMT cores over one node", census_of(1, 1, 8, 16, 4), 2, 4},
        {"one core per L3 group", census_of(1, 1, 4, 8, 4), none, 2},
        {"as many L3 groups as packages", census_of(2, 2, 16, 32, 2), 2, none},
        {"as many L3 groups as nodes", census_of(2, 1, 16, 32, 2), 2, none},
        {"three L3 caches over two packages", census_of(1, 2, 24, 48, 3), 2, none},
        {"census failure: all counts zero", census_of(0, 0, 0, 0, 0), none, none},
        {"no L3 reported", census_of(1, 1, 8, 16, 0), none, none},
        {"no package reported", census_of(1, 0, 8, 16, 4), 2, none},
        {"no NUMA node reported", census_of(0, 1, 8, 16, 4), 2, none},
        {"L3 caches but no core reported", census_of(1, 1, 0, 0, 4), none, none},
        {"more L3 caches than cores: partner 0", census_of(1, 1, 2, 4, 4), none, none},
        {"fewer logical processors than cores: partner 0", census_of(1, 1, 4, 2, 1), none, none},
    };
    for (const Case& c : cases) {
        const Partners partners = choose_partners(c.census);
        // Comparing optionals tells no partner from partner 0, so a 0 that was not dropped fails
        // here.
        EXPECT_EQ(partners.same_l3_group, c.same_l3_group) << c.name;
        EXPECT_EQ(partners.other_l3_group, c.other_l3_group) << c.name;
    }
}

TEST(ProcessorGate, PassesOnlyAmdFamily23) {
    struct Case {
        const char* vendor;
        std::int32_t family;
        bool passes;
    };
    // Each failing row differs from the passing one in a single field; the last shows that the
    // vendor comparison heeds letter case.
    const Case cases[] = {
        {"AuthenticAMD", 23, true},
        {"AuthenticAMD", 25, false},
        {"GenuineIntel", 23, false},
        {"authenticamd", 23, false},
    };
    for (const Case& c : cases) {
        ProcessorCensus census{};
        std::strcpy(census.vendor, c.vendor);
        census.family = c.family;
        EXPECT_EQ(is_amd_zen(census), c.passes) << c.vendor << " " << c.family;
    }
}

TEST(ResultLine, PrintsWholeTicksPerHandOffInNanosecondsInTheDefaultFormat) {
    struct Case {
        std::uint64_t ticks;
        double ticks_per_ns;
        const char* line;
    };
    // The rows rest on 100,000,000 hand-offs: 5,200,000,000 ticks are 52 per hand-off, and 52 /
    // 2.6 = 20 ns. One tick short of that count divides to 0. The default format keeps six
    // significant digits, so 1234567890 prints as 1.23457e+09.
    const Case cases[] = {
        {25'000'000'000, 3.6, "69.4444\n"},
        {25'099'999'999, 3.6, "69.4444\n"},  // still 250 whole ticks per hand-off
        {5'200'000'000, 2.6, "20\n"},
        {12'345'678'900'000'000, 0.1, "1.23457e+09\n"},
        {99'999'999, 1.0, "0\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        print_result_line(out, c.ticks, c.ticks_per_ns);
        EXPECT_EQ(out.str(), c.line) << c.ticks;
    }
}

namespace {

// Bit n of the mask stands for logical processor n. The level matters for cache entries only, so
// the others leave it at 0.
LogicalProcessorEntry entry_of(std::uint32_t relationship, std::uint64_t mask, std::uint8_t cache_level = 0) {
    LogicalProcessorEntry entry{};
    entry.relationship = relationship;
    entry.processor_mask = mask;
    entry.cache_level = cache_level;
    return entry;
}

// A query's answer: one entry per core (its processors' mask), one level-3 cache
// entry per L3 group, the given packages and nodes.
std::vector<LogicalProcessorEntry> answer_of(const std::vector<std::uint64_t>& cores,
                                             const std::vector<std::uint64_t>& l3_groups, int packages = 1,
                                             int nodes = 1) {
    std::vector<LogicalProcessorEntry> entries;
    for (const std::uint64_t core : cores) entries.push_back(entry_of(kRelationProcessorCore, core));
    // The level must be 3: the partner check passes over other levels and would then take all
    // cores for processor 0's L3 group.
    for (const std::uint64_t l3 : l3_groups) entries.push_back(entry_of(kRelationCache, l3, 3));
    // Mask 0 is enough here, since packages and nodes are only counted.
    for (int p = 0; p < packages; ++p) entries.push_back(entry_of(kRelationProcessorPackage, 0));
    for (int n = 0; n < nodes; ++n) entries.push_back(entry_of(kRelationNumaNode, 0));
    return entries;
}

ProcessorCensus census_of_answer(const std::vector<LogicalProcessorEntry>& entries) {
    ProcessorCensus census{};
    for (const LogicalProcessorEntry& entry : entries) {
        if (entry.relationship == kRelationProcessorCore) {
            ++census.cores;
            census.logical_processors += std::popcount(entry.processor_mask);
        }
        // Takes each cache entry for an L3 cache, which holds because answer_of makes no other
        // level. An entry with mask 0 counts too, which gives one row its second L3 group without
        // processors.
        if (entry.relationship == kRelationCache) ++census.l3_caches;
        if (entry.relationship == kRelationProcessorPackage) ++census.packages;
        if (entry.relationship == kRelationNumaNode) ++census.numa_nodes;
    }
    return census;
}

}  // namespace

// Where cores have unequal thread counts or L3 groups unequal sizes, the quotients of
// the census name processors that are not what the lines say; the query's masks show
// where each processor sits.
TEST(ChoosePartners, HoldsTheArithmeticAgainstWhereEachProcessorSits) {
    constexpr std::optional<std::int32_t> none;
    struct Case {
        const char* name;
        std::vector<LogicalProcessorEntry> answer;
        std::optional<std::int32_t> same_l3_group;
        std::optional<std::int32_t> other_l3_group;
    };
    // A partner that fails the check gives way to the lowest bit left in a mask. With the sibling
    // offline, 0x7fff without core 0x3 leaves 0x7ffc, so 2; with groups 0xff and 0xf00, partner 6
    // gives way to 8. Where no bit is left, there is no partner.
    const Case cases[] = {
        // 15 processors over 8 cores: the quotient 1 is processor 0's own sibling.
        {"an SMT sibling offline in the second core",
         answer_of({0x3, 0x4, 0x18, 0x60, 0x180, 0x600, 0x1800, 0x6000}, {0x7fff}), 2, none},
        {"hybrid: two SMT performance cores beside four single-thread cores",
         answer_of({0x3, 0xc, 0x10, 0x20, 0x40, 0x80}, {0xff}), 2, none},
        {"single-thread cores beside processor 0's SMT core, in two L3 groups",
         answer_of({0x3, 0x4, 0x8, 0x10, 0x20, 0x40}, {0x7, 0x78}), 2, 3},
        // 2 threads x (6 cores / 2 L3) = 6 lies in the first group of 4 cores.
        {"L3 groups of four cores and of two",
         answer_of({0x3, 0xc, 0x30, 0xc0, 0x300, 0xc00}, {0xff, 0xf00}), 2, 8},
        // 11 processors over 6 cores: 1 x 3 = 3 is the first group's last core.
        {"a processor offline in the first of two L3 groups",
         answer_of({0x1, 0x6, 0x18, 0x60, 0x180, 0x600}, {0x1f, 0x7e0}), 1, 5},
        // 6 processors over 5 cores: the quotient 1 is processor 0's sibling, and no
        // other core shares its L3 group.
        {"processor 0's core alone in its L3 group",
         answer_of({0x3, 0x4, 0x8, 0x10, 0x20}, {0x3, 0x3c}), none, 2},
        {"a second L3 entry that names no processor of the query",
         answer_of({0x3, 0xc, 0x30, 0xc0}, {0xff, 0x0}), 2, none},
        // The arithmetic is right here, and the check keeps it.
        {"two L3 groups of three SMT cores",
         answer_of({0x3, 0xc, 0x30, 0xc0, 0x300, 0xc00}, {0x3f, 0xfc0}), 2, 6},
    };
    for (const Case& c : cases) {
        const Partners partners = choose_partners(census_of_answer(c.answer), c.answer);
        EXPECT_EQ(partners.same_l3_group, c.same_l3_group) << c.name;
        EXPECT_EQ(partners.other_l3_group, c.other_l3_group) << c.name;
    }
}
