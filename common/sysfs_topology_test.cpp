/*
 * Checks the sysfs reader in three ways: list parsing on literal strings, whole topologies on
 * trees written under /tmp, and the running machine against what lscpu reports. The tree tests get
 * their numbering from read_query_numbering and pass it on to read_sysfs_topology, as a caller
 * would, so they cover the two together. Entries are compared as multisets of tuples, which leaves
 * their order free but not their number.
 */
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

// Creates the missing parent directories, so a test can name files in any order. The file is
// closed when the statement ends, before anything reads it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// Writes one cache directory as a processor sees it. The readers stop at the first index without a
// level, so a processor's caches must be written from index 0 upwards with no gap. The line size
// is 64 throughout.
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
// node, an offline processor 4 and an online processor 64 in a third package of node
// 1, which the query covers as logical processor 4. Only the older
// thread_siblings_list is written; the build machine has the newer name.
struct FixtureTree {
    fs::path root;

    // Writes the complete tree, which each test then uses as it is or after removing a part.
    // mkdtemp fills in the X's in place, hence the local array.
    FixtureTree() {
        char name[] = "/tmp/sysfs-topology-XXXXXX";
        root = mkdtemp(name);
        // Processor 4 is missing here but has its own directory below and is listed by node 1, so
        // only this list keeps it out of the result.
        write_file(root / "cpu/online", "0-3,64");
        struct Processor {
            int cpu;
            std::string siblings;
            std::string package;
            std::string l3_shared;
        };
        // The processors sharing a cache or core must carry the same list, as the kernel writes
        // them. Processor 64 shares its L3 with 2 and 3 but is alone in its core and package, so
        // the L3 mask must differ from both core masks.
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

// A tuple brings the ordering that the multiset needs and compares every field, the zeros of
// non-cache entries included.
Fields fields_of(const LogicalProcessorEntry& e) {
    return {e.relationship, e.processor_mask, e.cache_level, e.cache_type, e.cache_associativity,
            e.cache_line_size, e.cache_size};
}

// A multiset rather than a set, so that a cache or core listed twice makes the comparison fail.
std::multiset<Fields> fields_of(const std::vector<LogicalProcessorEntry>& entries) {
    std::multiset<Fields> all;
    for (const LogicalProcessorEntry& e : entries) all.insert(fields_of(e));
    return all;
}

}  // namespace

// Runs the lists through two numberings: one where a processor's bit is its own number, and one
// where the two are far apart.
TEST(MaskOfCpuList, SetsTheBitOfEachListedProcessorInTheNumbering) {
    std::vector<int> first_64(64);
    for (int cpu = 0; cpu < 64; ++cpu) first_64[static_cast<std::size_t>(cpu)] = cpu;
    // Siblings a core count apart, the programs' logical processor 1 being Linux's 48.
    const std::vector<int> siblings_apart = {0, 48, 1, 49, 2, 50};
    struct Case {
        const char* list;
        const std::vector<int>& numbering;
        std::uint64_t mask;
    };
    // In the third case 0-3 give 0xF, 8 gives 0x100 and 10-11 give 0xC00, together 0xD0F. "62-65"
    // keeps just its first two processors, the top two bits. With the siblings apart, "1-2,49-50"
    // finds 1, 49, 2 and 50 at positions 2 to 5, which is 0x3C.
    const Case cases[] = {
        {"", first_64, 0},
        {"0", first_64, 0x1},
        {"0-3,8,10-11", first_64, 0xD0F},
        {"62-65", first_64, 0xC000'0000'0000'0000},
        {"64-127", first_64, 0},
        {"0-63", first_64, ~std::uint64_t{0}},
        {"0,48", siblings_apart, 0x3},
        {"1-2,49-50", siblings_apart, 0x3C},
        {"3-47,51-95", siblings_apart, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_of_cpu_list(c.list, c.numbering), c.mask) << c.list;
}

TEST(SysfsTopology, OneEntryPerCoreCacheInstancePackageAndNode) {
    const FixtureTree tree;
    const std::vector<int> numbering = read_query_numbering(tree.root.string());
    // Processor 64 sits at position 4, so its bit in every mask below is 0x10.
    EXPECT_EQ(numbering, (std::vector<int>{0, 1, 2, 3, 64}));
    const std::vector<LogicalProcessorEntry> entries = read_sysfs_topology(tree.root.string(), numbering);
    // The L3 list "2-3,64" becomes bits 2, 3 and 4, which is 0x1C. Node 1 lists "2-4,64" and gets
    // the same mask, since the offline processor 4 has no bit. The memory-only node 2 has no
    // entry. The L1 and L2 caches appear once per core although both threads of a core report
    // them.
    const std::multiset<Fields> expected = {
        {kRelationProcessorCore, 0x3, 0, 0, 0, 0, 0},
        {kRelationProcessorCore, 0xC, 0, 0, 0, 0, 0},
        {kRelationProcessorCore, 0x10, 0, 0, 0, 0, 0},
        {kRelationCache, 0x3, 1, kCacheData, 12, 64, 48 << 10},
        {kRelationCache, 0xC, 1, kCacheData, 12, 64, 48 << 10},
        {kRelationCache, 0x10, 1, kCacheData, 12, 64, 48 << 10},
        {kRelationCache, 0x3, 1, kCacheInstruction, 8, 64, 32 << 10},
        {kRelationCache, 0xC, 1, kCacheInstruction, 8, 64, 32 << 10},
        {kRelationCache, 0x10, 1, kCacheInstruction, 8, 64, 32 << 10},
        {kRelationCache, 0x3, 2, kCacheUnified, 16, 64, 2 << 20},
        {kRelationCache, 0xC, 2, kCacheUnified, 16, 64, 2 << 20},
        {kRelationCache, 0x10, 2, kCacheUnified, 16, 64, 2 << 20},
        {kRelationCache, 0x3, 3, kCacheUnified, 16, 64, 16 << 20},
        {kRelationCache, 0x1C, 3, kCacheUnified, 16, 64, 16 << 20},
        {kRelationProcessorPackage, 0x3, 0, 0, 0, 0, 0},
        {kRelationProcessorPackage, 0xC, 0, 0, 0, 0, 0},
        {kRelationProcessorPackage, 0x10, 0, 0, 0, 0, 0},
        {kRelationNumaNode, 0x3, 0, 0, 0, 0, 0},
        {kRelationNumaNode, 0x1C, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(fields_of(entries), expected);
}

TEST(SysfsTopology, AKernelWithoutNumaIsOneNode) {
    const FixtureTree tree;
    // Removed before the numbering is read, so both calls see a machine without nodes.
    fs::remove_all(tree.root / "node");
    const std::vector<LogicalProcessorEntry> entries =
        read_sysfs_topology(tree.root.string(), read_query_numbering(tree.root.string()));
    // Five processors are online, and the one node must hold them all: five bits, 0x1F.
    const auto nodes = std::count_if(entries.begin(), entries.end(), [](const LogicalProcessorEntry& e) {
        return e.relationship == kRelationNumaNode && e.processor_mask == 0x1F;
    });
    EXPECT_EQ(nodes, 1);
}

TEST(SysfsTopology, NothingWithoutTheListOfOnlineProcessors) {
    const FixtureTree tree;
    // Taken while the list still exists, so the second check passes a full numbering and its empty
    // result can come only from the missing list.
    const std::vector<int> numbering = read_query_numbering(tree.root.string());
    fs::remove(tree.root / "cpu/online");
    EXPECT_TRUE(read_query_numbering(tree.root.string()).empty());
    EXPECT_TRUE(read_sysfs_topology(tree.root.string(), numbering).empty());
}

namespace {

// Distinct values per column of `lscpu -p`, over the online processors among
// `linux_numbers`; empty when lscpu is not there.
std::map<std::string, std::set<std::string>> lscpu_distinct_values(const std::vector<int>& linux_numbers) {
    std::map<std::string, std::set<std::string>> distinct;
    // popen starts a shell, which succeeds even when lscpu is missing; the output is then empty,
    // no column names are found and the map stays empty.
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
        // Drops the "# " of the header line so that its first column is plain "CPU" and the names
        // line up with the fields of the data lines.
        std::istringstream split(line.starts_with("# CPU,") ? line.substr(2) : line);
        for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
        if (line.starts_with("# CPU,")) {
            // Data lines count only once the header has given the column names. Their first field
            // is Linux's number, the same numbering that linux_numbers holds.
            columns = fields;
        } else if (!line.starts_with("#") && !columns.empty() &&
                   std::find(linux_numbers.begin(), linux_numbers.end(), std::atoi(fields[0].c_str())) !=
                       linux_numbers.end()) {
            for (std::size_t i = 0; i < fields.size() && i < columns.size(); ++i) {
                // An empty field means that lscpu has no value there; counting it would add a
                // group that doesn't exist.
                if (!fields[i].empty()) distinct[columns[i]].insert(fields[i]);
            }
        }
    }
    return distinct;
}

}  // namespace

// Compares counts, not ids: the number of entries of each kind must equal the number of different
// ids in lscpu's column. Both sides are limited to the processors of the same numbering.
TEST(SysfsTopology, AgreesWithLscpuOnThisMachine) {
    const std::vector<int> numbering = read_query_numbering("/sys/devices/system");
    const auto lscpu = lscpu_distinct_values(numbering);
    if (lscpu.empty()) GTEST_SKIP() << "lscpu is not installed";
    std::map<std::string, std::size_t> counted;
    for (const LogicalProcessorEntry& e : read_sysfs_topology("/sys/devices/system", numbering)) {
        if (e.relationship == kRelationProcessorCore) ++counted["Core"];
        if (e.relationship == kRelationProcessorPackage) ++counted["Socket"];
        if (e.relationship == kRelationNumaNode) ++counted["Node"];
        // The type is checked only at level 1, where data and instruction caches are separate
        // entries.
        if (e.relationship == kRelationCache && e.cache_level == 1 && e.cache_type == kCacheData) ++counted["L1d"];
        if (e.relationship == kRelationCache && e.cache_level == 2) ++counted["L2"];
        if (e.relationship == kRelationCache && e.cache_level == 3) ++counted["L3"];
    }
    // A kind absent on both sides passes as 0 against 0, for example on a machine that reports no
    // L3 cache.
    for (const char* column : {"Core", "Socket", "L1d", "L2", "L3"}) {
        EXPECT_EQ(counted[column], lscpu.count(column) ? lscpu.at(column).size() : 0) << column;
    }
    // lscpu leaves the column empty on a kernel without NUMA, which is one node.
    EXPECT_EQ(counted["Node"], lscpu.count("Node") ? lscpu.at("Node").size() : 1);
}

// Two nodes of 64 processors make two processor groups; the query covers the first
// alone, but Cascane's and Ballast's sizing counts each of the eight L3 caches once.
TEST(SysfsTopology, TotalL3BytesCoverEveryOnlineProcessorsCaches) {
    char name[] = "/tmp/sysfs-l3-XXXXXX";
    const fs::path root = mkdtemp(name);
    write_file(root / "cpu/online", "0-127");
    for (int cpu = 0; cpu < 128; ++cpu) {
        const fs::path directory = root / "cpu" / ("cpu" + std::to_string(cpu));
        // Integer division rounds down to the first of the 16 processors sharing the cache: 37
        // gives 32, and its list is "32-47".
        const int first = cpu / 16 * 16;
        write_cache(directory, 0, 1, "Data", "48K", 12, std::to_string(cpu));
        // The L3 cache is at index 1 here, so it can be found only by its level file and not by
        // its index.
        write_cache(directory, 1, 3, "Unified", "1024K", 16, std::to_string(first) + "-" + std::to_string(first + 15));
    }
    // 128 processors in groups of 16 make eight caches of 1 MiB each.
    EXPECT_EQ(read_total_l3_bytes(root.string()), std::uint64_t{8} << 20);
    // Only the online list shrinks while all 128 directories stay, so the total must follow the
    // list: 64 processors leave four caches.
    write_file(root / "cpu/online", "0-63");
    EXPECT_EQ(read_total_l3_bytes(root.string()), std::uint64_t{4} << 20);
    fs::remove_all(root);
}
