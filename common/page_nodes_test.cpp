#include "page_nodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

// Ten pages asked three at a time, of a region whose pages 0-9 lie on the nodes below.
TEST(SharesOfPagesOnNode, CountEachPageOnceByItsOwnNodeAndNoneWhereAChunkWentUnanswered) {
    const std::vector<std::int32_t> placed = {1, 1, 1, 0, 1, 1, -14, 1, 2, 1};
    struct Case {
        const char* name;
        std::int32_t node;
        std::set<std::size_t> unanswered;  // the first pages of chunks the system cannot answer for
        std::optional<double> share;
    };
    const Case cases[] = {
        {"pages on other nodes and on none are elsewhere", 1, {}, 0.7},
        {"each page by its own node", 0, {}, 0.1},
        {"a node holding none", 3, {}, 0.0},
        {"a chunk unanswered is no count", 1, {3}, std::nullopt},
        {"the last, short chunk unanswered too", 1, {9}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> asked;
        const std::optional<double> share =
            share_of_pages_on_node(placed.size(), 3, c.node, [&](std::size_t first, std::span<std::int32_t> nodes) {
                asked.push_back(first);
                if (c.unanswered.count(first) != 0) return false;
                for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = placed.at(first + i);
                return true;
            });
        ASSERT_EQ(share.has_value(), c.share.has_value()) << c.name;
        if (share) {
            EXPECT_DOUBLE_EQ(*share, *c.share) << c.name;
            EXPECT_EQ(asked, (std::vector<std::size_t>{0, 3, 6, 9})) << c.name;
        }
    }
    EXPECT_EQ(share_of_pages_on_node(0, 3, 0, [](std::size_t, std::span<std::int32_t>) { return false; }), 1.0);
}
