// Which processors Pellicot's partners land on under Linux's numbering, over made-up
// sysfs trees: the census and the partner arithmetic see the programs' numbering, and
// the platform layer translates the partners back to Linux's processors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "census.h"
#include "driver.h"
#include "processor_numbering.h"
#include "sysfs_topology.h"

namespace {

namespace fs = std::filesystem;

struct FixtureProcessor {
    int cpu;
    std::string siblings;
    int package;
    std::string l3_shared;
    int node;
};

// Appends `item` to a kernel cpu list.
void append_to_list(std::string& list, const std::string& item) {
    if (!list.empty()) list += ',';
    list += item;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// A sysfs tree of the given online processors: core siblings, package, one L1 data
// cache per core, the L3 cache and the NUMA node of each.
struct SysfsFixture {
    fs::path root;

    SysfsFixture(const std::string& online, const std::vector<FixtureProcessor>& processors) {
        char name[] = "/tmp/linux-partners-XXXXXX";
        root = mkdtemp(name);
        write_file(root / "cpu/online", online);
        std::vector<std::string> node_lists;
        for (const FixtureProcessor& p : processors) {
            const fs::path cpu = root / "cpu" / ("cpu" + std::to_string(p.cpu));
            write_file(cpu / "topology/core_cpus_list", p.siblings);
            write_file(cpu / "topology/physical_package_id", std::to_string(p.package));
            write_file(cpu / "cache/index0/level", "1");
            write_file(cpu / "cache/index0/type", "Data");
            write_file(cpu / "cache/index0/shared_cpu_list", p.siblings);
            write_file(cpu / "cache/index1/level", "3");
            write_file(cpu / "cache/index1/type", "Unified");
            write_file(cpu / "cache/index1/shared_cpu_list", p.l3_shared);
            if (node_lists.size() <= static_cast<std::size_t>(p.node)) node_lists.resize(p.node + 1);
            append_to_list(node_lists[p.node], std::to_string(p.cpu));
        }
        for (std::size_t node = 0; node < node_lists.size(); ++node) {
            write_file(root / "node" / ("node" + std::to_string(node)) / "cpulist", node_lists[node]);
        }
    }
    ~SysfsFixture() { fs::remove_all(root); }
};

// `cores` cores of `threads` threads in Linux's usual numbering (thread t of core c is
// processor c + t * cores), `cores_per_l3` cores to an L3 group, `l3_per_package`
// groups to a package, one NUMA node per package.
std::vector<FixtureProcessor> linux_numbered(int cores, int threads, int cores_per_l3, int l3_per_package) {
    auto list_of = [&](int first_core, int core_count) {
        std::string list;
        for (int t = 0; t < threads; ++t) {
            const int first = first_core + t * cores;
            append_to_list(list, std::to_string(first) + "-" + std::to_string(first + core_count - 1));
        }
        return list;
    };
    std::vector<FixtureProcessor> processors;
    for (int t = 0; t < threads; ++t) {
        for (int c = 0; c < cores; ++c) {
            const int l3 = c / cores_per_l3;
            const int package = l3 / l3_per_package;
            processors.push_back({c + t * cores, list_of(c, 1), package, list_of(l3 * cores_per_l3, cores_per_l3),
                                  package});
        }
    }
    return processors;
}

std::vector<LogicalProcessorEntry> answer;

int fixture_query(void* buffer, std::uint32_t* length) {
    const auto needed = static_cast<std::uint32_t>(answer.size() * sizeof(LogicalProcessorEntry));
    const bool fits = buffer != nullptr && *length >= needed;
    *length = needed;
    if (fits) std::memcpy(buffer, answer.data(), needed);
    return fits ? 1 : 0;
}

std::uint32_t fixture_error() { return kErrorInsufficientBuffer; }

struct Pair {
    std::optional<std::int32_t> logical;
    std::optional<int> linux_number;
};

// The partner in the programs' numbering and the Linux processor it is pinned to.
Pair partner_of(std::optional<std::int32_t> logical, const std::vector<int>& linux_numbers) {
    if (!logical) return {};
    const std::vector<int> pinned = linux_numbers_of(std::uint64_t{1} << (*logical % 64), linux_numbers);
    return {logical, pinned.size() == 1 ? std::optional<int>(pinned[0]) : std::nullopt};
}

}  // namespace

TEST(LinuxPartners, NameTheSameL3GroupThenTheNextOnEveryNumbering) {
    constexpr std::nullopt_t none = std::nullopt;
    struct Case {
        const char* name;
        std::string online;
        std::vector<FixtureProcessor> processors;
        Pair same_l3_group;
        Pair other_l3_group;
    };
    std::vector<FixtureProcessor> adjacent_smt;
    for (int cpu = 0; cpu < 12; ++cpu) {
        const int first = cpu / 2 * 2;
        adjacent_smt.push_back({cpu, std::to_string(first) + "-" + std::to_string(first + 1), 0,
                                cpu < 6 ? "0-5" : "6-11", 0});
    }
    std::vector<FixtureProcessor> core_2_offline;
    for (const FixtureProcessor& p : linux_numbered(6, 2, 3, 2)) {
        if (p.cpu != 2 && p.cpu != 8) core_2_offline.push_back(p);
    }
    const Case cases[] = {
        // Core c is processors c and c + 6: Linux's processor 2 shares an L3 group with
        // 0 only by chance and 6 is 0's own sibling.
        {"SMT, siblings a core count apart", "0-11", linux_numbered(6, 2, 3, 2), {2, 1}, {6, 3}},
        {"SMT, siblings next to each other", "0-11", adjacent_smt, {2, 2}, {6, 6}},
        {"two packages of one L3 group", "0-15", linux_numbered(8, 2, 4, 1), {2, 1}, {none, none}},
        {"two packages of two L3 groups", "0-15", linux_numbered(8, 2, 2, 2), {2, 1}, {4, 2}},
        {"a whole core offline in the middle", "0-1,3-7,9-11", core_2_offline, {2, 1}, {4, 3}},
        // Processor 0's group is its node: both threads of cores 0-31, one L3 group.
        {"processors 64 and above", "0-127", linux_numbered(64, 2, 32, 2), {2, 1}, {none, none}},
        // One node of 96 makes two groups of 24 cores; the first holds Linux's 0-23 and
        // 48-71, three L3 groups.
        {"48 cores of 2 threads in one node", "0-95", linux_numbered(48, 2, 8, 6), {2, 1}, {16, 8}},
        // Processor 0's group is package 0's node: cutting at 64 would take 12 cores of
        // the other package, 7 L3 groups, and name Linux's 4 in processor 0's own group.
        {"40 cores of 2 threads in two packages", "0-79", linux_numbered(40, 2, 5, 4), {2, 1}, {10, 5}},
    };
    for (const Case& c : cases) {
        const SysfsFixture tree(c.online, c.processors);
        const std::vector<int> linux_numbers = read_query_numbering(tree.root.string());
        answer = read_sysfs_topology(tree.root.string(), linux_numbers);
        const Partners partners = choose_partners(take_processor_census(fixture_query, fixture_error));

        const Pair same = partner_of(partners.same_l3_group, linux_numbers);
        const Pair other = partner_of(partners.other_l3_group, linux_numbers);
        EXPECT_EQ(same.logical, c.same_l3_group.logical) << c.name;
        EXPECT_EQ(same.linux_number, c.same_l3_group.linux_number) << c.name;
        EXPECT_EQ(other.logical, c.other_l3_group.logical) << c.name;
        EXPECT_EQ(other.linux_number, c.other_l3_group.linux_number) << c.name;
        EXPECT_EQ(linux_numbers.front(), 0) << c.name;
    }
}

// The hand-off matrix pins by the same rules over every online processor, past 63.
TEST(LinuxNumbering, CoversTheWholeMachineBeyondTheQuerysReach) {
    const SysfsFixture tree("0-127", linux_numbered(64, 2, 32, 2));
    const std::vector<ProcessorPlace> places = read_processor_places(tree.root.string());
    const std::vector<int> numbers = linux_numbers_in_programs_order(places);
    ASSERT_EQ(numbers.size(), 128u);
    EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + 4), (std::vector<int>{0, 64, 1, 65}));
    EXPECT_EQ(numbers[64], 32);
    const std::vector<std::int32_t> l3 = l3_group_numbers(places, numbers);
    EXPECT_EQ(l3[63], 0);
    EXPECT_EQ(l3[64], 1);
    EXPECT_EQ(l3[127], 1);
}
