/*
 * Holds the query to its sizing protocol with no buffer, one a byte too short and one an entry too
 * long, then checks that the core entries split the processors among them without overlap.
 */
#include "platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// The contract the census relies on, against the system's own query.
TEST(LogicalProcessorQuery, AsksForTheLengthItNeedsThenFillsWholeEntries) {
    const LogicalProcessorQuery query = find_logical_processor_query();
    ASSERT_NE(query, nullptr);

    std::uint32_t length = 0;
    EXPECT_EQ(query(nullptr, &length), 0);
    EXPECT_EQ(last_error(), kErrorInsufficientBuffer);
    const std::uint32_t needed = length;
    ASSERT_GT(needed, 0u);
    ASSERT_EQ(needed % sizeof(LogicalProcessorEntry), 0u);

    std::vector<LogicalProcessorEntry> entries(needed / sizeof(LogicalProcessorEntry) + 1);
    length = needed - 1;
    EXPECT_EQ(query(entries.data(), &length), 0);
    EXPECT_EQ(last_error(), kErrorInsufficientBuffer);
    EXPECT_EQ(length, needed);

    length = needed + sizeof(LogicalProcessorEntry);
    ASSERT_NE(query(entries.data(), &length), 0);
    EXPECT_EQ(length, needed);

    // Every logical processor belongs to exactly one core, and processor 0 to some core.
    std::uint64_t seen = 0;
    // Stops before the spare entry: its zeroed relationship equals kRelationProcessorCore, so it
    // would pass for a core with an empty mask.
    for (std::uint32_t i = 0; i < needed / sizeof(LogicalProcessorEntry); ++i) {
        if (entries[i].relationship != kRelationProcessorCore) continue;
        EXPECT_NE(entries[i].processor_mask, 0u);
        // Masks 0b0011 and 0b1100 pass; 0b0011 and 0b0110 would share processor 1 and fail.
        EXPECT_EQ(seen & entries[i].processor_mask, 0u);
        seen |= entries[i].processor_mask;
    }
    EXPECT_EQ(seen & 1, 1u);
}
