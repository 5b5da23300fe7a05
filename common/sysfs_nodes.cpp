/*
 * Builds the list of NUMA nodes by walking the node directory and matching each node's processor
 * list against the usable processors. A usable processor's number is an index into linux_numbers:
 * it is turned into Linux's number, looked up on the node, and stored untranslated, so the result
 * stays in the programs' numbering. The lookups are binary searches and rely on parse_cpu_numbers
 * returning its numbers ascending.
 */
#include "sysfs_nodes.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "sysfs_topology.h"

namespace {

std::string first_line(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The node number of a directory named nodeN; -1 for any other name.
std::int32_t node_number_of(const std::string& name) {
    if (!name.starts_with("node") || name.size() == 4) return -1;
    std::int32_t number = -1;
    // The parse must end exactly at the end of the name, so "node1x" gives -1, as does a number
    // too large for 32 bits.
    const auto [end, error] = std::from_chars(name.data() + 4, name.data() + name.size(), number);
    return error == std::errc{} && end == name.data() + name.size() ? number : -1;
}

}  // namespace

std::vector<NumaNode> read_sysfs_nodes(const std::string& system_root, const std::vector<int>& linux_numbers,
                                       const std::vector<UsableProcessor>& usable) {
    const std::filesystem::path node_root = std::filesystem::path(system_root) / "node";
    std::error_code error;
    if (!std::filesystem::is_directory(node_root, error)) {
        NumaNode machine{0, {}, true};
        for (const UsableProcessor& processor : usable) machine.processors.push_back(processor.number);
        return {machine};
    }
    // Asked separately because a missing list and an empty one parse alike, yet the first gives
    // every node memory and the second gives it to none.
    const bool memory_listed = std::filesystem::exists(node_root / "has_memory", error);
    const std::vector<int> with_memory = parse_cpu_numbers(first_line(node_root / "has_memory"));
    std::vector<NumaNode> nodes;
    for (const auto& entry : std::filesystem::directory_iterator(node_root, error)) {
        const std::int32_t number = node_number_of(entry.path().filename().string());
        if (number < 0) continue;
        NumaNode node{number, {}, !memory_listed || std::binary_search(with_memory.begin(), with_memory.end(), number)};
        const std::vector<int> on_node = parse_cpu_numbers(first_line(entry.path() / "cpulist"));
        for (const UsableProcessor& processor : usable) {
            const auto logical = static_cast<std::size_t>(processor.number);
            // A number past the end of linux_numbers has no Linux number to look up and lands on
            // no node.
            if (logical < linux_numbers.size() &&
                std::binary_search(on_node.begin(), on_node.end(), linux_numbers[logical])) {
                node.processors.push_back(processor.number);
            }
        }
        nodes.push_back(node);
    }
    // Directories are listed in no particular order.
    std::sort(nodes.begin(), nodes.end(), [](const NumaNode& a, const NumaNode& b) { return a.number < b.number; });
    return nodes;
}
