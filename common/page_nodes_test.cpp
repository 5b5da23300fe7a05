/*
 * Checks share_of_range_on_node against a made-up page placement, without touching real memory.
 * The callback records the pages of each chunk it is asked for and answers from a table, so a case
 * verifies both the share and the exact sequence of questions. Chunks named in a case are refused,
 * which must leave no share at all.
 */
#include "page_nodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

// A region of ten 4 KiB pages whose pages 0-9 lie on the nodes below, asked three pages
// at a time. The stand-in for the system reads only the addresses it is given, so the
// region need not exist.
TEST(SharesOfPagesOnNode, AskForEveryPageHoldingTheRangeOnceAndCountNoneWhereAChunkWentUnanswered) {
    constexpr std::uintptr_t kRegion = 0x7f0000000000;
    constexpr std::size_t kPage = 4096;
    // The -14 at page 6 plays a page on no node, reported as a negative error code. Node 1 holds
    // pages 0, 1, 2, 4, 5, 7 and 9, hence the share 0.7 for the whole region.
    const std::vector<std::int32_t> placed = {1, 1, 1, 0, 1, 1, -14, 1, 2, 1};
    using Chunks = std::vector<std::vector<std::size_t>>;
    // Ten pages asked three at a time leave a last chunk of one.
    const Chunks whole = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9}};
    struct Case {
        const char* name;
        std::size_t offset;
        std::size_t bytes;
        std::int32_t node;
        std::set<std::size_t> unanswered;  // the first pages of chunks the system cannot answer for
        std::optional<double> share;
        Chunks asked;  // the pages of each chunk asked for, when every chunk was answered
    };
    // In the case over two chunks, the range begins one byte into page 5 and ends with page 9.
    // Page 5 still counts whole, and nodes 1, -14, 1, 2, 1 give three of five, 0.6.
    const Case cases[] = {
        {"pages on other nodes and on none are elsewhere", 0, 10 * kPage, 1, {}, 0.7, whole},
        {"each page by its own node", 0, 10 * kPage, 0, {}, 0.1, whole},
        {"a node holding none", 0, 10 * kPage, 3, {}, 0.0, whole},
        {"a chunk unanswered is no count", 0, 10 * kPage, 1, {3}, std::nullopt, {}},
        {"the last, short chunk unanswered too", 0, 10 * kPage, 1, {9}, std::nullopt, {}},
        {"a line inside one page asks for that page alone", 3 * kPage + 640, 64, 0, {}, 1.0, {{3}}},
        {"the last byte of a page", 8 * kPage + kPage - 1, 1, 2, {}, 1.0, {{8}}},
        {"a line across a page boundary asks for both pages", 3 * kPage - 32, 64, 1, {}, 0.5, {{2, 3}}},
        {"a range from inside a page to a region's end, over two chunks", 5 * kPage + 1, 5 * kPage - 1, 1, {}, 0.6,
         {{5, 6, 7}, {8, 9}}},
        {"such a range with its second chunk unanswered", 5 * kPage + 1, 5 * kPage - 1, 1, {8}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        Chunks asked;
        const std::optional<double> share = share_of_range_on_node(
            reinterpret_cast<const void*>(kRegion + c.offset), c.bytes, kPage, 3, c.node,
            [&](std::span<void* const> pages, std::span<std::int32_t> nodes) {
                EXPECT_EQ(pages.size(), nodes.size()) << c.name;
                std::vector<std::size_t>& chunk = asked.emplace_back();
                for (void* const page : pages) {
                    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(page) - kRegion;
                    EXPECT_EQ(offset % kPage, 0u) << c.name << ": a page is named by its first byte";
                    chunk.push_back(offset / kPage);
                }
                // A refusal is matched by the chunk's first page only, so a case must name 3 or 9
                // for the whole region, and 8 for the range starting in page 5.
                if (c.unanswered.count(chunk.front()) != 0) return false;
                // at() throws for a page past the tenth, so a question beyond the region fails the
                // test rather than reading outside the table.
                for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = placed.at(chunk[i]);
                return true;
            });
        // An assertion that ends the test, since the comparison below reads both optionals and
        // needs them to agree on holding a value.
        ASSERT_EQ(share.has_value(), c.share.has_value()) << c.name;
        if (share) {
            EXPECT_DOUBLE_EQ(*share, *c.share) << c.name;
            // Compares order as well as content, so a page asked twice, skipped or put in another
            // chunk is caught.
            EXPECT_EQ(asked, c.asked) << c.name;
        }
    }
    // This query refuses everything, so a share of 1.0 for zero bytes can only come from returning
    // before any question.
    const PageNodeQuery unanswered = [](std::span<void* const>, std::span<std::int32_t>) { return false; };
    EXPECT_EQ(share_of_range_on_node(reinterpret_cast<const void*>(kRegion), 0, kPage, 3, 0, unanswered), 1.0)
        << "no bytes lie on no page, and nothing is asked";
}
