#include "sysfs_topology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

void write_cache(const fs::path& cpu, int index, int level, const std::string& type,
                 const std::string& size, int ways, const std::string& shared) {
    const fs::path cache = cpu / "cache" / ("index" + std::to_string(index));
    write_file(cache / "level", std::to_string(level));
    write_file(cache / "type", type);
    write_file(cache / "size", size);
    write_file(cache / "ways_of_associativity", std::to_string(ways));
    write_file(cache / "coherency_line_size", "64");
    write_file(cache / "shared_cpu_list", shared);
}

// Two packages of one two-thread core each, a NUMA node per package, a memory-only
// node, an offline processor 4 and an online processor 64 beyond the query's reach.
// Only the older thread_siblings_list is written; the build machine has the newer name.
struct FixtureTree {
    fs::path root;

    FixtureTree() {
        char name[] = "/tmp/sysfs-topology-XXXXXX";
        root = mkdtemp(name);
        write_file(root / "cpu/online", "0-3,64");
        struct Processor {
            int cpu;
            std::string siblings;
            std::string package;
            std::string l3_shared;
        };
        const Processor processors[] = {
            {0, "0-1", "0", "0-1"}, {1, "0-1", "0", "0-1"}, {2, "2-3", "1", "2-3,64"},
            {3, "2-3", "1", "2-3,64"}, {4, "4", "1", "2-4,64"}, {64, "64", "2", "2-3,64"},
        };
        for (const Processor& p : processors) {
            const fs::path cpu = root / "cpu" / ("cpu" + std::to_string(p.cpu));
            write_file(cpu / "topology/thread_siblings_list", p.siblings);
            write_file(cpu / "topology/physical_package_id", p.package);
            write_cache(cpu, 0, 1, "Data", "48K", 12, p.siblings);
            write_cache(cpu, 1, 1, "Instruction", "32K", 8, p.siblings);
            write_cache(cpu, 2, 2, "Unified", "2048K", 16, p.siblings);
            write_cache(cpu, 3, 3, "Unified", "16384K", 16, p.l3_shared);
        }
        write_file(root / "node/node0/cpulist", "0-1");
        write_file(root / "node/node1/cpulist", "2-4,64");
        write_file(root / "node/node2/cpulist", "");
        write_file(root / "node/online", "0-2");
    }
    ~FixtureTree() { fs::remove_all(root); }
};

using Fields = std::tuple<std::uint32_t, std::uint64_t, int, std::uint32_t, int, int, std::uint32_t>;

Fields fields_of(const LogicalProcessorEntry& e) {
    return {e.relationship, e.processor_mask, e.cache_level, e.cache_type, e.cache_associativity,
            e.cache_line_size, e.cache_size};
}

std::multiset<Fields> fields_of(const std::vector<LogicalProcessorEntry>& entries) {
    std::multiset<Fields> all;
    for (const LogicalProcessorEntry& e : entries) all.insert(fields_of(e));
    return all;
}

}  // namespace

TEST(ParseCpuList, KeepsProcessorsBelow64) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"", 0},         {"0", 0x1},         {"0-3,8,10-11", 0xD0F},
        {"62-65", 0xC000'0000'0000'0000},    {"64-127", 0},  {"0-63", ~std::uint64_t{0}},
    };
    for (const auto& [list, mask] : cases) EXPECT_EQ(parse_cpu_list(list), mask) << list;
}

TEST(SysfsTopology, OneEntryPerCoreCacheInstancePackageAndNode) {
    const FixtureTree tree;
    const std::vector<LogicalProcessorEntry> entries = read_sysfs_topology(tree.root.string());
    const std::multiset<Fields> expected = {
        {kRelationProcessorCore, 0x3, 0, 0, 0, 0, 0},
        {kRelationProcessorCore, 0xC, 0, 0, 0, 0, 0},
        {kRelationCache, 0x3, 1, kCacheData, 12, 64, 48 << 10},
        {kRelationCache, 0xC, 1, kCacheData, 12, 64, 48 << 10},
        {kRelationCache, 0x3, 1, kCacheInstruction, 8, 64, 32 << 10},
        {kRelationCache, 0xC, 1, kCacheInstruction, 8, 64, 32 << 10},
        {kRelationCache, 0x3, 2, kCacheUnified, 16, 64, 2 << 20},
        {kRelationCache, 0xC, 2, kCacheUnified, 16, 64, 2 << 20},
        {kRelationCache, 0x3, 3, kCacheUnified, 16, 64, 16 << 20},
        {kRelationCache, 0xC, 3, kCacheUnified, 16, 64, 16 << 20},
        {kRelationProcessorPackage, 0x3, 0, 0, 0, 0, 0},
        {kRelationProcessorPackage, 0xC, 0, 0, 0, 0, 0},
        {kRelationNumaNode, 0x3, 0, 0, 0, 0, 0},
        {kRelationNumaNode, 0xC, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(fields_of(entries), expected);
}

TEST(SysfsTopology, AKernelWithoutNumaIsOneNode) {
    const FixtureTree tree;
    fs::remove_all(tree.root / "node");
    const std::vector<LogicalProcessorEntry> entries = read_sysfs_topology(tree.root.string());
    const auto nodes = std::count_if(entries.begin(), entries.end(), [](const LogicalProcessorEntry& e) {
        return e.relationship == kRelationNumaNode && e.processor_mask == 0xF;
    });
    EXPECT_EQ(nodes, 1);
}

TEST(SysfsTopology, NothingWithoutTheListOfOnlineProcessors) {
    const FixtureTree tree;
    fs::remove(tree.root / "cpu/online");
    EXPECT_TRUE(read_sysfs_topology(tree.root.string()).empty());
}

namespace {

// Distinct values per column of `lscpu -p`, over the online processors below 64;
// empty when lscpu is not there.
std::map<std::string, std::set<std::string>> lscpu_distinct_values() {
    std::map<std::string, std::set<std::string>> distinct;
    std::FILE* pipe = popen("lscpu -p=CPU,CORE,SOCKET,NODE,CACHE 2>/dev/null", "r");
    if (pipe == nullptr) return distinct;
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    pclose(pipe);

    std::vector<std::string> columns;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line.starts_with("# CPU,") ? line.substr(2) : line);
        for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
        if (line.starts_with("# CPU,")) {
            columns = fields;
        } else if (!line.starts_with("#") && !columns.empty() && std::atoi(fields[0].c_str()) < 64) {
            for (std::size_t i = 0; i < fields.size() && i < columns.size(); ++i) {
                if (!fields[i].empty()) distinct[columns[i]].insert(fields[i]);
            }
        }
    }
    return distinct;
}

}  // namespace

TEST(SysfsTopology, AgreesWithLscpuOnThisMachine) {
    const auto lscpu = lscpu_distinct_values();
    if (lscpu.empty()) GTEST_SKIP() << "lscpu is not installed";
    std::map<std::string, std::size_t> counted;
    for (const LogicalProcessorEntry& e : read_sysfs_topology("/sys/devices/system")) {
        if (e.relationship == kRelationProcessorCore) ++counted["Core"];
        if (e.relationship == kRelationProcessorPackage) ++counted["Socket"];
        if (e.relationship == kRelationNumaNode) ++counted["Node"];
        if (e.relationship == kRelationCache && e.cache_level == 1 && e.cache_type == kCacheData) ++counted["L1d"];
        if (e.relationship == kRelationCache && e.cache_level == 2) ++counted["L2"];
        if (e.relationship == kRelationCache && e.cache_level == 3) ++counted["L3"];
    }
    for (const char* column : {"Core", "Socket", "L1d", "L2", "L3"}) {
        EXPECT_EQ(counted[column], lscpu.count(column) ? lscpu.at(column).size() : 0) << column;
    }
    // lscpu leaves the column empty on a kernel without NUMA, which is one node.
    EXPECT_EQ(counted["Node"], lscpu.count("Node") ? lscpu.at("Node").size() : 1);
}
