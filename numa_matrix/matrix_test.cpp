#include "matrix.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "meridel_declaration.h"

namespace {

// Two packages of two nodes each (0, 1 and 2, 3), node 2's processors all outside the
// process's affinity, and a memory-only node 5 after a gap in the numbering.
const std::vector<NumaNode> kCensus = {
    {0, {0, 1}, true}, {1, {2, 3}, true}, {2, {}, true}, {3, {6, 7}, true}, {5, {}, true},
};

std::vector<std::int32_t> numbers(const std::vector<NumaNode>& nodes) {
    std::vector<std::int32_t> listed;
    for (const NumaNode& node : nodes) listed.push_back(node.number);
    return listed;
}

}  // namespace

// With both lists empty the two sides are chosen separately: nodes 2 and 5 have memory but no
// usable processor, so each is a column and not a row.
TEST(MatrixNodes, RowsHaveUsableProcessorsAndColumnsHaveMemoryMemoryOnlyNodesIncluded) {
    MatrixNodes chosen;
    std::string error;
    ASSERT_TRUE(choose_matrix_nodes(kCensus, {}, {}, chosen, error)) << error;
    EXPECT_EQ(numbers(chosen.processor_nodes), (std::vector<std::int32_t>{0, 1, 3}));
    // Index 2 is the third row, which is node 3, since node 2 was left out.
    EXPECT_EQ(chosen.processor_nodes[2].processors, (std::vector<std::int32_t>{6, 7}));
    EXPECT_EQ(chosen.memory_nodes, (std::vector<std::int32_t>{0, 1, 2, 3, 5}));
    // The census has five entries, but the gap at 4 counts too: highest number 5, plus one.
    EXPECT_EQ(node_count(kCensus), 6);

    // `chosen` still holds the first result, so the call must replace it, not add to it. The
    // columns stay in the listed order, 5 before 1.
    ASSERT_TRUE(choose_matrix_nodes(kCensus, {3}, {5, 1}, chosen, error)) << error;
    EXPECT_EQ(numbers(chosen.processor_nodes), std::vector<std::int32_t>{3});
    EXPECT_EQ(chosen.memory_nodes, (std::vector<std::int32_t>{5, 1}));
}

TEST(MatrixNodes, ANodeListedForWhatItLacksIsRefusedByNumber) {
    const struct {
        std::vector<std::int32_t> processor_nodes;
        std::vector<std::int32_t> memory_nodes;
        std::string message;
    } cases[] = {
        {{2}, {}, "node 2 has no processor this process may run on"},
        {{5}, {}, "node 5 has no processor this process may run on"},
        {{4}, {}, "node 4 has no processor this process may run on"},  // a gap in the numbering
        {{}, {4}, "node 4 has no memory"},
    };
    // Fresh outputs for each case, so that no message can be left over from the case before.
    for (const auto& c : cases) {
        MatrixNodes chosen;
        std::string error;
        EXPECT_FALSE(choose_matrix_nodes(kCensus, c.processor_nodes, c.memory_nodes, chosen, error));
        EXPECT_EQ(error, c.message);
    }
    // Nothing is listed here, so the census itself leaves the matrix without a row, then without a
    // column, and the messages name no node.
    MatrixNodes chosen;
    std::string error;
    EXPECT_FALSE(choose_matrix_nodes({{0, {}, true}}, {}, {}, chosen, error));
    EXPECT_EQ(error, "no node has a processor this process may run on");
    EXPECT_FALSE(choose_matrix_nodes({{0, {0}, false}}, {}, {}, chosen, error));
    EXPECT_EQ(error, "no node has memory");
}

TEST(CellOrder, EveryProcessorNodeLoadsFromAMemoryNodeBeforeTheNextMemoryNode) {
    MatrixNodes chosen;
    std::string error;
    ASSERT_TRUE(choose_matrix_nodes(kCensus, {0, 3}, {5, 0}, chosen, error)) << error;
    std::vector<std::pair<std::int32_t, std::int32_t>> order;
    // Looping over the processor nodes on the outside would give 0-5, 0-0, 3-5, 3-0 instead.
    for (const CellPlace& cell : cell_order(chosen)) order.emplace_back(cell.processor_node, cell.memory_node);
    EXPECT_EQ(order, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 5}, {3, 5}, {0, 0}, {3, 0}}));

    ASSERT_TRUE(choose_matrix_nodes({{0, {0}, true}}, {}, {}, chosen, error));
    EXPECT_EQ(cell_order(chosen).size(), 1u);  // a one-node machine: one row
}

TEST(StreamParts, EqualSharesInWholeStepsThatNeverOverrunTheBytes) {
    EXPECT_EQ(stream_part_bytes(std::uint64_t{1} << 30, 15), 71581696u);  // 17476 steps
    // Rounding down leaves 16384 bytes, four steps, that no stream reads.
    EXPECT_LE(stream_part_bytes(std::uint64_t{1} << 30, 15) * 15, std::uint64_t{1} << 30);
    EXPECT_EQ(stream_part_bytes(8192, 2), 4096u);
    // Half of 8191 is 4095, one byte short of a step.
    EXPECT_EQ(stream_part_bytes(8191, 2), 0u);
    // No streams must give 0 and not a division by zero.
    EXPECT_EQ(stream_part_bytes(4096, 0), 0u);
}

// Streams that store must not overwrite the chain, which every processor node walks
// after the streams of the nodes before it.
TEST(RegionLayout, StreamsThatStoreLiePastTheChainAndReadsShareIt) {
    struct Case {
        Mix traffic;
        std::uint64_t latency_bytes, bandwidth_bytes;
        RegionLayout layout;
    };
    const Case cases[] = {
        {Mix::Read, 1 << 30, 1 << 20, {0, 1 << 30}},
        {Mix::Read, 4096, 1 << 20, {0, 1 << 20}},
        {Mix::Write, 1 << 30, 1 << 20, {1 << 30, (1 << 30) + (1 << 20)}},
        // The streams' parts start on a whole 4 KiB step.
        {Mix::Copy, 64, 8192, {4096, 12288}},
        {Mix::OneToOne, 4097, 4096, {8192, 12288}},
    };
    for (const Case& c : cases) {
        const RegionLayout layout = region_layout(c.traffic, c.latency_bytes, c.bandwidth_bytes);
        EXPECT_EQ(layout.streams_offset, c.layout.streams_offset) << mix_name(c.traffic) << " " << c.latency_bytes;
        EXPECT_EQ(layout.region_bytes, c.layout.region_bytes) << mix_name(c.traffic) << " " << c.latency_bytes;
    }
}

// The chain's default is half of what the streams leave free, so that a region that
// holds both still fits the node.
TEST(ChainRoom, IsTheFreeMemoryLessTheStreamsWhereTheyStore) {
    struct Case {
        Mix traffic;
        std::uint64_t free_bytes, bandwidth_bytes, room;
    };
    const Case cases[] = {
        {Mix::Read, 3 << 20, 1 << 20, 3 << 20},
        {Mix::Write, 3 << 20, 1 << 20, 2 << 20},
        {Mix::Copy, 1 << 20, 1 << 20, 0},
        {Mix::NonTemporalWrite, 1 << 20, 2 << 20, 0},  // no room at all: the region is refused as too large
        {Mix::TwoToOne, 0, 1 << 20, 0},                // the free memory not known
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chain_room_bytes(c.traffic, c.free_bytes, c.bandwidth_bytes), c.room) << mix_name(c.traffic);
    }
}

TEST(CellRow, FieldsInTheHeadersOrderWithTheirDecimalsAndTheDisturbedEnd) {
    EXPECT_STREQ(kMeridelDeclaration.csv_header,
                 "processor_node,memory_node,traffic,latency_ns,bandwidth_mib_s,pages_on_node,pages");
    constexpr PageKind small = PageKind::small;
    const struct {
        Cell cell;
        std::string row;
    } cases[] = {
        {{{0, 0}, Mix::Read, 95.126, 71234.5, 1.0, small}, "0,0,read,95.13,71235,1.000,small"},
        {{{3, 12}, Mix::NonTemporalWrite, 251.0, 0.4, 0.0, PageKind::huge}, "3,12,nt-write,251.00,0,0.000,huge"},
        // One page in 4096 elsewhere must not read as all on the node.
        {{{1, 0}, Mix::TwoToOne, 100, 1000, 4095.0 / 4096, small}, "1,0,2:1,100.00,1000,0.999,small"},
        {{{1, 0}, Mix::Write, 100, 1000, 19.0 / 20, small}, "1,0,write,100.00,1000,0.950,small"},
        // The share is the lesser of the two windows', which main.cpp gives it.
        {{{1, 0}, Mix::Copy, 100, 1000, 1.0, small, 0.518}, "1,0,copy,100.00,1000,1.000,small,disturbed,0.51"},
        {{{1, 0}, Mix::Read, 100, 1000, 1.0, small, 0.95}, "1,0,read,100.00,1000,1.000,small"},
    };
    for (const auto& c : cases) EXPECT_EQ(cell_row(c.cell), c.row);
}
