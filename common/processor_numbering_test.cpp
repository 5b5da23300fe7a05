/*
 * Checks how many processors first_processor_group takes from the front of the machine's order.
 * Each case describes a machine as nodes of equal cores, places_of expands it into processor
 * places, and the result must equal a prefix of the order that linux_numbers_in_programs_order
 * gives for those places.
 */
#include "processor_numbering.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// `threads` is per core, so {20, 2} is a node of 40 logical processors.
struct Node {
    int cores;
    int threads;
};

// One package; each node's cores numbered on from the previous node's, a core's
// threads next to each other, one L3 group per node. `numa` false: a kernel without
// NUMA support, every processor in node -1.
std::vector<ProcessorPlace> places_of(const std::vector<Node>& nodes, bool numa = true) {
    std::vector<ProcessorPlace> places;
    int cpu = 0;
    for (std::size_t node = 0; node < nodes.size(); ++node) {
        const int node_first = cpu;
        for (int core = 0; core < nodes[node].cores; ++core) {
            const int core_first = cpu;
            for (int thread = 0; thread < nodes[node].threads; ++thread) {
                // The L3 group and core ids are the number of their first processor, which keeps
                // them distinct across nodes.
                places.push_back({cpu++, 0, numa ? static_cast<long>(node) : -1, node_first, core_first});
            }
        }
    }
    return places;
}

}  // namespace

TEST(FirstProcessorGroup, WholeNodesWhileTheyFitThenWholeCoresOfALargeNode) {
    struct Case {
        const char* name;
        std::vector<ProcessorPlace> places;
        std::size_t processors;
    };
    // For 65 cores of 2 threads, 130 threads need three groups; cores 0 to 21 fall in the first,
    // hence 44. In {5, 2}, {48, 2}, 10 + 96 exceeds 64, so the group ends at 10.
    const Case cases[] = {
        {"two nodes of 40 leave the second for a group of its own", places_of({{20, 2}, {20, 2}}), 40},
        {"four nodes of 16 fill one group", places_of({{16, 1}, {16, 1}, {16, 1}, {16, 1}}), 64},
        {"a node of 30 and one of 40", places_of({{15, 2}, {20, 2}}), 30},
        {"a node of 96 splits into two of 24 cores", places_of({{48, 2}}), 48},
        {"so without NUMA support", places_of({{48, 2}}, false), 48},
        {"a node of 100 one-thread cores", places_of({{100, 1}}), 50},
        {"65 cores of 2 threads need three groups", places_of({{65, 2}}), 44},
        {"a large node after a small one starts the next group", places_of({{5, 2}, {48, 2}}), 10},
        {"a machine of one group", places_of({{4, 2}}), 8},
    };
    for (const Case& c : cases) {
        const std::vector<int> machine = linux_numbers_in_programs_order(c.places);
        const std::vector<int> group = first_processor_group(c.places, machine);
        EXPECT_EQ(group, std::vector<int>(machine.begin(), machine.begin() + static_cast<long>(c.processors)))
            << c.name;
    }
}
