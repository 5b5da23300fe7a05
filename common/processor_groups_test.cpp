#include "processor_groups.h"

#include <gtest/gtest.h>

// Two full groups and a short third, as on a 160-processor machine.
TEST(ProcessorGroups, NumberGroupsOneAfterAnotherAndBack) {
    const std::vector<std::int32_t> sizes = {64, 64, 32};
    struct Case {
        GroupedProcessor grouped;
        std::int32_t number;
    };
    const Case cases[] = {{{0, 0}, 0}, {{0, 63}, 63}, {{1, 0}, 64}, {{1, 63}, 127}, {{2, 0}, 128}, {{2, 31}, 159}};
    for (const Case& c : cases) {
        EXPECT_EQ(machine_number_of(sizes, c.grouped), c.number);
        GroupedProcessor back{};
        ASSERT_TRUE(grouped_processor_of(sizes, c.number, back)) << c.number;
        EXPECT_EQ(back.group, c.grouped.group) << c.number;
        EXPECT_EQ(back.bit, c.grouped.bit) << c.number;
    }
    GroupedProcessor none{};
    EXPECT_FALSE(grouped_processor_of(sizes, 160, none));
    EXPECT_FALSE(grouped_processor_of(sizes, -1, none));
}

TEST(ProcessorGroups, NumberL3GroupsInOrderOfTheirFirstProcessor) {
    EXPECT_EQ(numbered_in_order_of_appearance({7, 7, 3, 3, -1, 7, 9}),
              (std::vector<std::int32_t>{0, 0, 1, 1, -1, 0, 2}));
}
