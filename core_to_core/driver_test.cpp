#include "driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>

namespace {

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
