#include "memory_node.h"

#include <gtest/gtest.h>

TEST(MemoryNode, TakesANodeWithMemoryAndSaysWhyNotAnyOther) {
    // Node 0 with processors and memory, node 1 with processors only, node 3 memory-only
    // (node 2 absent, as a system may number them).
    const std::vector<NumaNode> census = {{0, {0, 1}, true}, {1, {2, 3}, false}, {3, {}, true}};
    struct Case {
        std::int32_t node;
        const char* refusal;
    };
    const Case cases[] = {
        {0, ""},
        {3, ""},
        {1, "node 1 has no memory"},
        {2, "there is no node 2: the nodes are 0-1,3"},
        {64, "there is no node 64: the nodes are 0-1,3"},
    };
    for (const Case& c : cases) EXPECT_EQ(memory_node_refusal(census, c.node), c.refusal) << c.node;
}
