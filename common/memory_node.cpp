/*
 * Looks a node up by number in the census and words the refusal, ruling out an unknown number
 * first because only a found entry has a memory flag to read.
 */
#include "memory_node.h"

#include <algorithm>

#include "command_line.h"

std::string memory_node_refusal(const std::vector<NumaNode>& census, std::int32_t node) {
    const auto found = std::find_if(census.begin(), census.end(), [&](const NumaNode& n) { return n.number == node; });
    if (found == census.end()) {
        std::vector<std::int32_t> numbers;
        for (const NumaNode& n : census) numbers.push_back(n.number);
        return "there is no node " + std::to_string(node) + ": the nodes are " + processor_list_text(numbers);
    }
    if (!found->has_memory) return "node " + std::to_string(node) + " has no memory";
    return "";
}
