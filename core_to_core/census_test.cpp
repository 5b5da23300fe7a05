/*
 * Drives the census with a scripted query in place of the system's, then once against the real
 * machine. A test lists the steps the query plays; census_over installs them in file-level
 * variables, clears the call log, runs the census and hands back the result with the captured
 * output. The log of buffer lengths passed in lets the tests check the growing of the buffer as
 * well as the counts. Since the script, the log and the error are shared, runs must not overlap,
 * and the log has to be inspected before the next run clears it.
 */
#include "census.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds an entry whose other fields are zero; the mask defaults to one bit for relationships
// where its value is not counted.
LogicalProcessorEntry relation(std::uint32_t relationship, std::uint64_t mask = 1) {
    LogicalProcessorEntry entry{};
    entry.relationship = relationship;
    entry.processor_mask = mask;
    return entry;
}

LogicalProcessorEntry core(std::uint64_t mask) { return relation(kRelationProcessorCore, mask); }

LogicalProcessorEntry cache(std::uint8_t level, std::uint32_t type) {
    LogicalProcessorEntry entry = relation(kRelationCache);
    entry.cache_level = level;
    entry.cache_type = type;
    return entry;
}

// The raw byte form lets a test cut an answer in the middle of an entry, which a vector of entries
// could not express.
std::vector<unsigned char> bytes_of(const std::vector<LogicalProcessorEntry>& entries) {
    std::vector<unsigned char> bytes(entries.size() * sizeof(LogicalProcessorEntry));
    std::memcpy(bytes.data(), entries.data(), bytes.size());
    return bytes;
}

// What the fixture query does on its n-th call (the last step repeats): fail with
// `error`, or answer with `answer`, asking for its length when the buffer is shorter.
struct QueryStep {
    std::vector<unsigned char> answer;
    std::uint32_t error = 0;
};

std::vector<QueryStep> query_steps;
std::vector<std::uint32_t> lengths_passed;
std::uint32_t fixture_error = 0;

int fixture_query(void* buffer, std::uint32_t* length) {
    // The log's size before the push is this call's index, held at the last step once the script
    // runs out. The script needs at least one step, or the subtraction would wrap round.
    const QueryStep& step = query_steps[std::min(lengths_passed.size(), query_steps.size() - 1)];
    lengths_passed.push_back(*length);
    if (step.error != 0) {
        fixture_error = step.error;
        return 0;
    }
    const auto needed = static_cast<std::uint32_t>(step.answer.size());
    // The census passes length 0 first, so a non-empty answer always fails once here and reports
    // the length it needs.
    if (*length < needed) {
        *length = needed;
        fixture_error = kErrorInsufficientBuffer;
        return 0;
    }
    std::memcpy(buffer, step.answer.data(), needed);
    *length = needed;
    return 1;
}

// Plays the part of the system's last-error reader; the census calls it right after the query
// returns 0, when the fixture has just set the value.
std::uint32_t read_fixture_error() { return fixture_error; }

using Counts = std::array<std::int32_t, 7>;

Counts counts_of(const ProcessorCensus& c) {
    return {c.numa_nodes, c.packages, c.cores, c.logical_processors, c.l1_data_caches, c.l2_caches, c.l3_caches};
}

// Runs the census over the steps; returns it and what it wrote to standard output.
ProcessorCensus census_over(std::vector<QueryStep> steps, std::string& output,
                            LogicalProcessorQuery query = fixture_query) {
    query_steps = std::move(steps);
    // The log doubles as the call counter, so clearing it also restarts the script at its first
    // step.
    lengths_passed.clear();
    // The census writes its failure messages to std::cout, so capturing must start before it runs.
    testing::internal::CaptureStdout();
    const ProcessorCensus census = take_processor_census(query, read_fixture_error);
    output = testing::internal::GetCapturedStdout();
    return census;
}

void expect_identification(const ProcessorCensus& census) {
    char vendor[13];
    read_cpu_vendor(vendor);
    EXPECT_STREQ(census.vendor, vendor);
    // Twelve characters exactly: no zero byte inside the name, and the terminator in the
    // thirteenth place.
    EXPECT_EQ(std::strlen(census.vendor), 12u);
    EXPECT_EQ(census.family, read_cpu_family());
}

}  // namespace

TEST(Census, CountsEntriesByRelationshipAndCacheLevel) {
    struct Case {
        const char* name;
        std::vector<LogicalProcessorEntry> entries;
        std::size_t length_cut;  // bytes dropped from the end of the answer
        Counts counts;           // numa, packages, cores, logical, l1d, l2, l3
    };
    // In the last case, four 32-byte entries less one byte make 127 bytes, so 127 / 32 = 3 entries
    // are walked and the core with mask 0x4 is lost: two cores and one NUMA node remain.
    const Case cases[] = {
        {"two SMT cores with their caches, one L3; L1 instruction, unified and trace, "
         "level 4 and other relationships ignored",
         {core(0x3), cache(1, kCacheData), cache(1, kCacheInstruction), cache(2, kCacheUnified),
          core(0xC), cache(1, kCacheData), cache(1, kCacheInstruction), cache(2, kCacheUnified),
          cache(1, kCacheUnified), cache(1, kCacheTrace), cache(3, kCacheUnified), cache(4, kCacheUnified),
          relation(kRelationProcessorPackage, 0xF), relation(kRelationNumaNode, 0xF), relation(4, 0xF),
          relation(7, 0xF)},
         0,
         {1, 1, 2, 4, 2, 2, 1}},
        {"cores without SMT; level 2 and 3 counted whatever their type",
         {core(0x1), core(0x2), core(0x4), cache(2, kCacheData), cache(3, kCacheData), cache(3, kCacheInstruction),
          relation(kRelationProcessorPackage), relation(kRelationProcessorPackage), relation(kRelationNumaNode)},
         0,
         {1, 2, 3, 3, 0, 1, 2}},
        {"all 64 bits of a mask counted", {core(~std::uint64_t{0}), core(std::uint64_t{1} << 63)}, 0,
         {0, 0, 2, 65, 0, 0, 0}},
        {"only whole entries walked", {core(0x1), relation(kRelationNumaNode), core(0x2), core(0x4)}, 1,
         {1, 0, 2, 2, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> answer = bytes_of(c.entries);
        answer.resize(answer.size() - c.length_cut);
        std::string output;
        const ProcessorCensus census = census_over({{answer}}, output);
        EXPECT_EQ(counts_of(census), c.counts) << c.name;
        EXPECT_EQ(output, "") << c.name;
        // Two calls are expected: one with length 0 to learn the size, one with exactly that many
        // bytes, even when the size is no multiple of an entry.
        EXPECT_EQ(lengths_passed, (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(answer.size())}))
            << c.name;
    }
}

TEST(Census, GrowsItsBufferForAsLongAsTheSystemAsksForMore) {
    // The configuration changes between the first and the second call.
    const std::vector<unsigned char> before = bytes_of({core(0x1), core(0x2)});
    const std::vector<unsigned char> after = bytes_of({core(0x1), core(0x2), core(0x4), core(0x8)});
    std::string output;
    const ProcessorCensus census = census_over({{before}, {after}}, output);
    // Call 1 offers 0 bytes and is told 64; call 2 offers 64, but the answer has grown to 128;
    // call 3 offers 128 and reuses the last step, which now fits.
    EXPECT_EQ(lengths_passed, (std::vector<std::uint32_t>{0, 64, 128}));
    EXPECT_EQ(census.cores, 4);
    EXPECT_EQ(output, "");
}

TEST(Census, ReportsEachFailureWithoutLineEndAndZeroCounts) {
    const std::vector<unsigned char> answer = bytes_of({core(0x1), relation(kRelationNumaNode)});
    struct Case {
        std::vector<QueryStep> steps;
        LogicalProcessorQuery query;
        const char* output;
    };
    // The cases cover an error on the very first call, an error on the second call once memory is
    // held, and a null query, which is turned down before any call.
    const Case cases[] = {
        {{{answer, 87}}, fixture_query, "Error: 87"},
        // After a buffer was allocated; the code in unsigned decimal.
        {{{answer}, {answer, 3'221'225'473u}}, fixture_query, "Error: 3221225473"},
        {{{answer}}, nullptr, "GetLogicalProcessorInformation is not supported"},
    };
    for (const Case& c : cases) {
        std::string output;
        const ProcessorCensus census = census_over(c.steps, output, c.query);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(counts_of(census), Counts{}) << c.output;
        // Vendor and family must be filled in even though the query failed.
        expect_identification(census);
    }
}

// Uses the system's own query, so it can assert lower bounds rather than exact counts, and needs a
// system that reports at least one node, package and core.
TEST(Census, TakesACompleteCensusOfThisMachine) {
    testing::internal::CaptureStdout();
    const ProcessorCensus census = take_processor_census();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GE(census.numa_nodes, 1);
    EXPECT_GE(census.packages, 1);
    EXPECT_GE(census.cores, 1);
    // Holds when every core entry's mask has at least one bit set.
    EXPECT_GE(census.logical_processors, census.cores);
    expect_identification(census);
}

TEST(CpuFamily, AddsTheExtendedFamilyOnlyToBase15) {
    struct Case {
        std::uint32_t signature;  // CPUID leaf 1 EAX
        std::int32_t family;
    };
    const Case cases[] = {
        {0x0080'0F82, 23},  // Zen+: base 15, extended 8
        {0x00A2'0F10, 25},  // Zen 3: base 15, extended 10
        {0x0000'0F48, 15},  // base 15, extended 0
        {0x0030'0600, 6},   // base 6: extended 3 ignored
        {0x0009'06EA, 6},
    };
    // For 0x00800F82, bits 8 to 11 give 15 and bits 20 to 27 give 8, hence 23; in 0x00300600 the
    // base is 6, so the extended 3 is not added.
    for (const Case& c : cases) EXPECT_EQ(cpu_family_from_signature(c.signature), c.family) << std::hex << c.signature;
}
