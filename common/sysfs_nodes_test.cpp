/*
 * Runs read_sysfs_nodes on small node trees written under /tmp, so the results don't depend on the
 * machine running the tests. Each test writes the files it needs into its own NodeTree, passes the
 * numbering and the usable processors by hand, and compares the nodes returned.
 */
#include "sysfs_nodes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed before the function returns and the
// code under test can read it at once.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// Owns a fresh directory for one test and deletes it with everything in it when the test ends,
// also when an ASSERT returns early.
struct NodeTree {
    fs::path root;
    NodeTree() {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the X's.
        char name[] = "/tmp/sysfs-nodes-XXXXXX";
        root = mkdtemp(name);
    }
    ~NodeTree() { fs::remove_all(root); }
};

// Only the number matters here; read_sysfs_nodes never reads the second field.
std::vector<UsableProcessor> usable_of(const std::vector<std::int32_t>& numbers) {
    std::vector<UsableProcessor> usable;
    for (const std::int32_t number : numbers) usable.push_back({number, 0});
    return usable;
}

}  // namespace

// Two nodes whose processors Linux numbers alternately (node 0: 0,2; node 1: 1,3), so
// that the programs' numbering (node 0's first) differs from Linux's; a memory-only
// node 2 and a node 10 past a gap, which has processors but no memory; node 1's
// processor 3 outside the process's affinity.
TEST(SysfsNodes, EachNodeHasItsUsableProcessorsInTheProgramsNumberingAndMemoryAsListed) {
    NodeTree tree;
    write_file(tree.root / "node/node0/cpulist", "0,2");
    write_file(tree.root / "node/node1/cpulist", "1,3");
    write_file(tree.root / "node/node2/cpulist", "");
    write_file(tree.root / "node/node10/cpulist", "4");
    write_file(tree.root / "node/has_memory", "0-2");
    write_file(tree.root / "node/has_cpu", "0-1,10");
    // A directory whose name doesn't start with "node" must not turn into a node.
    fs::create_directories(tree.root / "node/power");
    // Logical 0..4 are Linux's 0, 2, 1, 3, 4.
    const std::vector<NumaNode> nodes = read_sysfs_nodes(tree.root.string(), {0, 2, 1, 3, 4}, usable_of({0, 1, 2, 4}));
    ASSERT_EQ(nodes.size(), 4u);
    // Node 1 holds Linux's 1 and 3, which are logical 2 and 3; 3 is not usable, so only 2 remains.
    // Node 10 comes last, as the order is by number and not by name.
    const struct {
        std::int32_t number;
        std::vector<std::int32_t> processors;
        bool has_memory;
    } expected[] = {{0, {0, 1}, true}, {1, {2}, true}, {2, {}, true}, {10, {4}, false}};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].number, expected[i].number);
        EXPECT_EQ(nodes[i].processors, expected[i].processors) << "node " << nodes[i].number;
        EXPECT_EQ(nodes[i].has_memory, expected[i].has_memory) << "node " << nodes[i].number;
    }
}

TEST(SysfsNodes, AKernelWithoutNodeDirectoriesIsOneNodeWithEveryProcessorAndTheMemory) {
    NodeTree tree;
    const std::vector<NumaNode> nodes = read_sysfs_nodes(tree.root.string(), {0, 1, 2}, usable_of({0, 2}));
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].number, 0);
    EXPECT_EQ(nodes[0].processors, (std::vector<std::int32_t>{0, 2}));
    EXPECT_TRUE(nodes[0].has_memory);
}

// Node 1 has no processors either, so its memory can come only from the rule for a missing list.
TEST(SysfsNodes, WithoutAHasMemoryListEveryNodeHasMemory) {
    NodeTree tree;
    write_file(tree.root / "node/node0/cpulist", "0");
    write_file(tree.root / "node/node1/cpulist", "");
    const std::vector<NumaNode> nodes = read_sysfs_nodes(tree.root.string(), {0}, usable_of({0}));
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_TRUE(nodes[0].has_memory && nodes[1].has_memory);
}
