// Which processors Pellicot's partners land on under Linux's numbering, over made-up
// sysfs trees: the census and the partner arithmetic see the programs' numbering, and
// the platform layer translates the partners back to Linux's processors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
    // The stream is a temporary, flushed and closed at the end of the statement, so the text is in
    // the file before anything reads the tree.
    std::ofstream(path) << text << "\n";
}

// A sysfs tree of the given online processors: core siblings, package, one L1 data
// cache per core, the L3 cache and the NUMA node of each.
struct SysfsFixture {
    fs::path root;

    SysfsFixture(const std::string& online, const std::vector<FixtureProcessor>& processors) {
        // mkdtemp writes the name it picks over the six X's, so it needs a writable array and not
        // a literal. Each fixture gets a directory of its own.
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
            // The directory's number is a running index and not the level: index1 describes the L3
            // cache.
            write_file(cpu / "cache/index1/level", "3");
            write_file(cpu / "cache/index1/type", "Unified");
            write_file(cpu / "cache/index1/shared_cpu_list", p.l3_shared);
            // Grows the lists up to the highest node seen; a node number skipped over gets an
            // empty list.
            if (node_lists.size() <= static_cast<std::size_t>(p.node)) node_lists.resize(p.node + 1);
            append_to_list(node_lists[p.node], std::to_string(p.cpu));
        }
        for (std::size_t node = 0; node < node_lists.size(); ++node) {
            write_file(root / "node" / ("node" + std::to_string(node)) / "cpulist", node_lists[node]);
        }
    }
    // Also runs when a failed ASSERT leaves the test early. A copied fixture would remove the same
    // tree twice.
    ~SysfsFixture() { fs::remove_all(root); }
};

// `cores` cores of `threads` threads, `cores_per_l3` cores to an L3 group,
// `l3_per_package` groups to a package, one NUMA node per package. Thread t of core c
// is processor c * threads + t when `siblings_next`, else c + t * cores as Linux
// usually numbers them.
std::vector<FixtureProcessor> linux_numbered(int cores, int threads, int cores_per_l3, int l3_per_package,
                                             bool siblings_next = false) {
    // With 6 cores of 2 threads, cores 0 to 2 are "0-5" when siblings are adjacent, else
    // "0-2,6-8", one range per thread. An L3 group is listed at its full size, so cores should be
    // a multiple of cores_per_l3.
    auto list_of = [&](int first_core, int core_count) {
        if (siblings_next) {
            return std::to_string(first_core * threads) + "-" + std::to_string((first_core + core_count) * threads - 1);
        }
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
            processors.push_back({siblings_next ? c * threads + t : c + t * cores, list_of(c, 1), package,
                                  list_of(l3 * cores_per_l3, cores_per_l3), package});
        }
    }
    return processors;
}

// The query has no parameter that could carry the fixture's entries, so they pass through this
// variable, which must be set before a census is taken.
std::vector<LogicalProcessorEntry> answer;

// Answers in two steps: a null or short buffer gets 0 and the size needed in bytes, a buffer that
// is large enough gets the entries and 1.
int fixture_query(void* buffer, std::uint32_t* length) {
    const auto needed = static_cast<std::uint32_t>(answer.size() * sizeof(LogicalProcessorEntry));
    // Reads the caller's length before the next line overwrites it with the size needed.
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
    // One bit for the partner: logical processor 6 is 0x40. The remainder keeps the shift below
    // 64, from where on it would be undefined.
    const std::vector<int> pinned = linux_numbers_of(std::uint64_t{1} << (*logical % 64), linux_numbers);
    // Unless the mask maps to exactly one processor, the number stays empty and cannot match a
    // case that expects one.
    return {logical, pinned.size() == 1 ? std::optional<int>(pinned[0]) : std::nullopt};
}

// A machine of the table of cases that the measuring tool's tests read too.
struct TopologyCase {
    std::string name;
    std::string online;
    int cores = 0;
    int threads = 0;
    int cores_per_l3 = 0;
    int l3_per_package = 0;
    std::string siblings;
    std::vector<int> order;
    // The expected number of processors in the query's numbering, not the index of a group.
    std::size_t group = 0;
    Pair same_l3_group;
    Pair other_l3_group;
};

// The numbers of "0,6,1,7", in their order.
std::vector<int> numbers_in_order(const std::string& text) {
    std::vector<int> numbers;
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) numbers.push_back(std::stoi(item));
    return numbers;
}

// "logical:linux", or "-" for none.
Pair pair_of(const std::string& text) {
    if (text == "-") return {};
    const std::size_t colon = text.find(':');
    return {std::stoi(text.substr(0, colon)), std::stoi(text.substr(colon + 1))};
}

std::vector<TopologyCase> topology_cases() {
    // A table that cannot be opened yields no lines and so no cases, which the test reports with
    // the path.
    std::ifstream table(SUITE_TOPOLOGY_CASES);
    std::vector<TopologyCase> cases;
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        TopologyCase c;
        std::string order, group, same, other;
        fields >> c.name >> c.online >> c.cores >> c.threads >> c.cores_per_l3 >> c.l3_per_package >> c.siblings >>
            order >> group >> same >> other;
        // ADD_FAILURE and not an ASSERT, which works only in functions that return nothing.
        if (!fields) ADD_FAILURE() << "not a case of the table: " << line;
        c.order = numbers_in_order(order);
        c.group = std::stoul(group);
        c.same_l3_group = pair_of(same);
        c.other_l3_group = pair_of(other);
        cases.push_back(c);
    }
    return cases;
}

}  // namespace

TEST(LinuxTopologyCases, NumberingGroupAndPartnersOfEveryCase) {
    const std::vector<TopologyCase> cases = topology_cases();
    ASSERT_FALSE(cases.empty()) << SUITE_TOPOLOGY_CASES;
    for (const TopologyCase& c : cases) {
        const std::vector<int> online = parse_cpu_numbers(c.online);
        std::vector<FixtureProcessor> processors;
        for (const FixtureProcessor& p :
             linux_numbered(c.cores, c.threads, c.cores_per_l3, c.l3_per_package, c.siblings == "next")) {
            // Offline processors get no directory, but the sibling and L3 lists of the ones kept
            // still name them.
            if (std::find(online.begin(), online.end(), p.cpu) != online.end()) processors.push_back(p);
        }
        const SysfsFixture tree(c.online, processors);

        const std::vector<ProcessorPlace> places = read_processor_places(tree.root.string());
        const std::vector<int> machine = linux_numbers_in_programs_order(places);
        // Stops here if the machine is shorter than the expected order, since the range below
        // would run past its end. A longer machine is compared on its first numbers only.
        ASSERT_GE(machine.size(), c.order.size()) << c.name;
        EXPECT_EQ(std::vector<int>(machine.begin(), machine.begin() + static_cast<long>(c.order.size())), c.order)
            << c.name;
        const std::vector<int> linux_numbers = read_query_numbering(tree.root.string());
        EXPECT_EQ(linux_numbers.size(), c.group) << c.name;
        // Two routes to one numbering must agree: read from the tree directly, and derived from
        // the places and the machine's order.
        EXPECT_EQ(first_processor_group(places, machine), linux_numbers) << c.name;

        // The entries must be in place before the census asks fixture_query for them. Only the
        // counts go to choose_partners here, so these cases test the arithmetic without the check
        // against the masks.
        answer = read_sysfs_topology(tree.root.string(), linux_numbers);
        const Partners partners = choose_partners(take_processor_census(fixture_query, fixture_error));
        const Pair same = partner_of(partners.same_l3_group, linux_numbers);
        const Pair other = partner_of(partners.other_l3_group, linux_numbers);
        EXPECT_EQ(same.logical, c.same_l3_group.logical) << c.name;
        EXPECT_EQ(same.linux_number, c.same_l3_group.linux_number) << c.name;
        EXPECT_EQ(other.logical, c.other_l3_group.logical) << c.name;
        EXPECT_EQ(other.linux_number, c.other_l3_group.linux_number) << c.name;
    }
}

// The hand-off matrix pins by the same rules over every online processor, past 63.
TEST(LinuxNumbering, CoversTheWholeMachineBeyondTheQuerysReach) {
    const SysfsFixture tree("0-127", linux_numbered(64, 2, 32, 2));
    const std::vector<ProcessorPlace> places = read_processor_places(tree.root.string());
    const std::vector<int> numbers = linux_numbers_in_programs_order(places);
    ASSERT_EQ(numbers.size(), 128u);
    // Core c is Linux processors c and c + 64, and siblings come side by side in the programs'
    // order, so position 64 holds the first thread of core 32.
    EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + 4), (std::vector<int>{0, 64, 1, 65}));
    EXPECT_EQ(numbers[64], 32);
    const std::vector<std::int32_t> l3 = l3_group_numbers(places, numbers);
    // Indexed by position and not by Linux number: the 32 cores of the first L3 group fill
    // positions 0 to 63, while Linux processor 63 belongs to the second group.
    EXPECT_EQ(l3[63], 0);
    EXPECT_EQ(l3[64], 1);
    EXPECT_EQ(l3[127], 1);
}
