/*
 * Turns the text files of sysfs into topology entries whose masks count processors by their
 * position in a numbering, not by Linux's own numbers. A caller first gets that numbering from
 * read_query_numbering, which places every online processor and orders them, and then hands it to
 * read_sysfs_topology, which walks the numbered processors and merges what they share. Both rest
 * on parse_cpu_numbers, whose sorted lists the binary searches need. A missing file reads as an
 * empty line and so becomes a fallback number or an empty list, not an error. No state is kept
 * between calls: each one reads the tree again, so a processor may go offline between the two.
 */
#include "sysfs_topology.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace {

// The file's first line; empty when the file is missing or unreadable.
std::string read_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// The leading decimal number of `text`; `fallback` when there is none.
std::uint64_t leading_number(const std::string& text, std::uint64_t fallback) {
    std::uint64_t value = 0;
    // Parsing stops at the first character that is not a digit, so "48K" gives 48 and "2-3,64"
    // gives 2. A minus sign is not accepted for an unsigned type, and a number past 64 bits is an
    // error; both give the fallback.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} ? value : fallback;
}

// The kernel writes cache sizes as "48K"; a bare number would be bytes.
std::uint32_t cache_size_bytes(const std::string& text) {
    std::uint64_t bytes = leading_number(text, 0);
    switch (text.empty() ? '\0' : text.back()) {
        case 'K': bytes <<= 10; break;
        case 'M': bytes <<= 20; break;
        case 'G': bytes <<= 30; break;
        default: break;
    }
    // The entry's size field has 32 bits. "4194304K" is exactly 2^32 bytes, which a plain cast
    // would turn into 0; the clamp gives 4294967295.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX));
}

// Sets `type` only when the name is known; on false it is left as it was, and add_caches drops the
// cache.
bool cache_type(const std::string& name, std::uint32_t& type) {
    if (name == "Data") type = kCacheData;
    else if (name == "Instruction") type = kCacheInstruction;
    else if (name == "Unified") type = kCacheUnified;
    else return false;
    return true;
}

LogicalProcessorEntry entry_of(std::uint32_t relationship, std::uint64_t mask) {
    // The braces clear the cache fields, which stay 0 in core, package and node entries.
    LogicalProcessorEntry entry{};
    entry.relationship = relationship;
    entry.processor_mask = mask;
    return entry;
}

// core_cpus_list is the newer name of thread_siblings_list; older kernels have only that.
std::string core_siblings(const std::string& cpu_directory) {
    std::string siblings = read_line(cpu_directory + "topology/core_cpus_list");
    return siblings.empty() ? read_line(cpu_directory + "topology/thread_siblings_list") : siblings;
}

// The node directories under `system_root`, by node number, each with its processor
// list; none on a kernel built without NUMA support.
std::vector<std::pair<long, std::string>> numa_node_cpu_lists(const std::string& system_root) {
    std::vector<std::pair<long, std::string>> nodes;
    std::error_code error;
    // With the error code, a missing directory makes this an empty loop instead of throwing.
    for (const auto& node : std::filesystem::directory_iterator(system_root + "/node", error)) {
        const std::string name = node.path().filename().string();
        // The whole rest of the name must be digits, since leading_number alone would read
        // "node1x" as 1.
        if (!name.starts_with("node") || name.size() == 4 ||
            name.find_first_not_of("0123456789", 4) != std::string::npos) {
            continue;
        }
        nodes.emplace_back(static_cast<long>(leading_number(name.substr(4), 0)),
                           read_line(node.path().string() + "/cpulist"));
    }
    // Pairs compare by number first, so node 2 comes before node 10, which sorting the names would
    // reverse.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

// The mask alone does not tell caches apart: a core's L1 data and L1 instruction caches have the
// same mask and level and differ only in type, and its L2 often has the same mask too.
bool same_instance(const LogicalProcessorEntry& a, const LogicalProcessorEntry& b) {
    return a.processor_mask == b.processor_mask && a.cache_level == b.cache_level &&
           a.cache_type == b.cache_type;
}

// Every cache of `cpu` not yet listed: processors sharing a cache all list it, with
// the same level, type and processor list.
void add_caches(const std::string& cpu_directory, const std::vector<int>& linux_numbers,
                std::vector<LogicalProcessorEntry>& caches) {
    // The kernel numbers the cache directories from 0 without gaps, so the first one with no
    // readable level ends the walk.
    for (int index = 0;; ++index) {
        const std::string cache = cpu_directory + "cache/index" + std::to_string(index) + "/";
        const std::uint64_t level = leading_number(read_line(cache + "level"), 0);
        if (level == 0) return;
        LogicalProcessorEntry entry =
            entry_of(kRelationCache, mask_of_cpu_list(read_line(cache + "shared_cpu_list"), linux_numbers));
        // A cache that serves no numbered processor or has an unknown type is passed over, but the
        // later indexes are still read.
        if (entry.processor_mask == 0 || !cache_type(read_line(cache + "type"), entry.cache_type)) {
            continue;
        }
        // The entry's fields are narrower than the parsed numbers, so each is clamped to its
        // field's maximum, where a cast would wrap around: 256 ways become 255, not 0. An
        // attribute that cannot be read gives 0.
        entry.cache_level = static_cast<std::uint8_t>(std::min<std::uint64_t>(level, UINT8_MAX));
        entry.cache_associativity = static_cast<std::uint8_t>(std::min<std::uint64_t>(
            leading_number(read_line(cache + "ways_of_associativity"), 0), UINT8_MAX));
        entry.cache_line_size = static_cast<std::uint16_t>(std::min<std::uint64_t>(
            leading_number(read_line(cache + "coherency_line_size"), 0), UINT16_MAX));
        entry.cache_size = cache_size_bytes(read_line(cache + "size"));
        // Two threads of one core both report its L1 data cache with the same mask, and the second
        // report adds nothing.
        if (std::none_of(caches.begin(), caches.end(),
                         [&](const LogicalProcessorEntry& listed) { return same_instance(listed, entry); })) {
            caches.push_back(entry);
        }
    }
}

// One entry per node that holds one of `linux_numbers`, in node-number order. A kernel
// built without NUMA support has no node directory: the machine is then one node.
std::vector<LogicalProcessorEntry> read_numa_nodes(const std::string& system_root,
                                                   const std::vector<int>& linux_numbers, std::uint64_t all) {
    std::error_code error;
    if (!std::filesystem::is_directory(system_root + "/node", error)) return {entry_of(kRelationNumaNode, all)};
    std::vector<LogicalProcessorEntry> nodes;
    for (const auto& [number, list] : numa_node_cpu_lists(system_root)) {
        // The mask is 0 for a memory-only node and for one whose processors all lie outside the
        // numbering; neither gets an entry.
        const std::uint64_t mask = mask_of_cpu_list(list, linux_numbers);
        if (mask != 0) nodes.push_back(entry_of(kRelationNumaNode, mask));
    }
    return nodes;
}

}  // namespace

// Takes the list one comma-separated piece at a time, a piece being a number or a range: "0-3,8"
// gives 0, 1, 2, 3, 8. An empty list gives no numbers.
std::vector<int> parse_cpu_numbers(const std::string& list) {
    std::vector<int> numbers;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string range = list.substr(start, end - start);
        const std::size_t dash = range.find('-');
        constexpr std::uint64_t kNone = UINT64_MAX;
        // A piece without a number gets the largest value, which fails the loop's bound below, so
        // it adds nothing.
        const std::uint64_t first = leading_number(range, kNone);
        // A single number is a range that ends where it starts, and so is a range with nothing
        // readable after its dash. One that runs backwards, such as "5-3", adds nothing.
        const std::uint64_t last = dash == std::string::npos ? first : leading_number(range.substr(dash + 1), first);
        // A kernel has far fewer processors than this; the bound keeps a damaged list finite.
        constexpr std::uint64_t kMostProcessors = 1 << 16;
        for (std::uint64_t cpu = first; cpu <= last && cpu < kMostProcessors; ++cpu) {
            numbers.push_back(static_cast<int>(cpu));
        }
        start = end + 1;
    }
    // Callers search the result with binary_search and take it as free of duplicates, whatever
    // order the list had.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// Goes through the numbering rather than the list, so a bit's place depends only on the position
// in linux_numbers: "1,49" against {0, 48, 1, 49} sets bits 2 and 3, 0xC. An entry of -1 matches
// nothing, because parsed numbers are never negative.
std::uint64_t mask_of_cpu_list(const std::string& list, const std::vector<int>& linux_numbers) {
    const std::vector<int> listed = parse_cpu_numbers(list);
    std::uint64_t mask = 0;
    // The second bound keeps the shift below within the mask's width.
    for (std::size_t bit = 0; bit < linux_numbers.size() && bit < kMaskProcessors; ++bit) {
        if (std::binary_search(listed.begin(), listed.end(), linux_numbers[bit])) mask |= std::uint64_t{1} << bit;
    }
    return mask;
}

std::vector<ProcessorPlace> read_processor_places(const std::string& system_root) {
    const std::string cpu_root = system_root + "/cpu/";
    std::vector<ProcessorPlace> places;
    for (const int cpu : parse_cpu_numbers(read_line(cpu_root + "online"))) {
        const std::string directory = cpu_root + "cpu" + std::to_string(cpu) + "/";
        // The -1s stand for what sysfs doesn't report; each is replaced only when the matching
        // file or node list is found.
        ProcessorPlace place{cpu, -1, -1, -1, -1};
        place.package = static_cast<long>(leading_number(read_line(directory + "topology/physical_package_id"), -1));
        // A group goes by its first listed processor, which all its members list alike.
        place.core = static_cast<long>(leading_number(core_siblings(directory), cpu));
        for (int index = 0;; ++index) {
            const std::string cache = directory + "cache/index" + std::to_string(index) + "/";
            const std::uint64_t level = leading_number(read_line(cache + "level"), 0);
            if (level == 0) break;
            // An L3 cache goes by the first processor in its list, as a core does: "2-3,64" makes
            // group 2 for all three.
            if (level == 3) place.l3_group = static_cast<long>(leading_number(read_line(cache + "shared_cpu_list"), -1));
        }
        places.push_back(place);
    }
    // A kernel without NUMA support has no node directory: every processor is in node -1.
    for (const auto& [number, list] : numa_node_cpu_lists(system_root)) {
        for (const int cpu : parse_cpu_numbers(list)) {
            // `places` is ascending because it was filled from the sorted online list, which this
            // search needs.
            const auto place = std::lower_bound(places.begin(), places.end(), cpu,
                                                [](const ProcessorPlace& p, int n) { return p.linux_number < n; });
            // A node may list a processor that is offline; the search then stops at the next
            // higher one, which must not be given this node on its behalf.
            if (place != places.end() && place->linux_number == cpu) place->node = number;
        }
    }
    return places;
}

std::uint64_t read_total_l3_bytes(const std::string& system_root) {
    const std::string cpu_root = system_root + "/cpu/";
    // Processors sharing an L3 cache all list it with the same processors.
    std::set<std::string> counted;
    std::uint64_t total = 0;
    for (const int cpu : parse_cpu_numbers(read_line(cpu_root + "online"))) {
        const std::string directory = cpu_root + "cpu" + std::to_string(cpu) + "/";
        for (int index = 0;; ++index) {
            const std::string cache = directory + "cache/index" + std::to_string(index) + "/";
            const std::uint64_t level = leading_number(read_line(cache + "level"), 0);
            if (level == 0) break;
            // insert reports true only for a list not seen before, so a cache shared by 16
            // processors is added once and not 16 times.
            if (level == 3 && counted.insert(read_line(cache + "shared_cpu_list")).second) {
                total += cache_size_bytes(read_line(cache + "size"));
            }
        }
    }
    return total;
}

std::vector<LogicalProcessorEntry> read_sysfs_topology(const std::string& system_root,
                                                       const std::vector<int>& linux_numbers) {
    const std::string cpu_root = system_root + "/cpu/";
    // A processor gone offline since the numbering was made keeps its bit, never set.
    const std::vector<int> online = parse_cpu_numbers(read_line(cpu_root + "online"));
    std::vector<int> numbering;
    std::uint64_t all = 0;
    for (std::size_t bit = 0; bit < linux_numbers.size() && bit < kMaskProcessors; ++bit) {
        const bool is_online = std::binary_search(online.begin(), online.end(), linux_numbers[bit]);
        // No parsed list contains -1, so the masks made from this numbering leave the bit clear.
        // Dropping the element instead would move the bit of every later processor.
        numbering.push_back(is_online ? linux_numbers[bit] : -1);
        if (is_online) all |= std::uint64_t{1} << bit;
    }
    // Without this return, a tree with no node directory would still yield one node entry with an
    // empty mask.
    if (all == 0) return {};

    std::vector<LogicalProcessorEntry> cores;
    std::vector<LogicalProcessorEntry> caches;
    std::vector<std::pair<std::string, std::uint64_t>> package_masks;
    for (std::size_t bit_number = 0; bit_number < numbering.size(); ++bit_number) {
        const int cpu = numbering[bit_number];
        if (cpu < 0) continue;
        const std::uint64_t bit = std::uint64_t{1} << bit_number;
        const std::string directory = cpu_root + "cpu" + std::to_string(cpu) + "/";

        // Adding the processor's own bit gives it a core entry even when neither sibling list can
        // be read.
        const std::uint64_t core_mask = mask_of_cpu_list(core_siblings(directory), numbering) | bit;
        if (std::none_of(cores.begin(), cores.end(),
                         [&](const LogicalProcessorEntry& core) { return core.processor_mask == core_mask; })) {
            cores.push_back(entry_of(kRelationProcessorCore, core_mask));
        }

        // Packages are told apart by the text of their id, and the masks grow as the loop meets
        // further processors with the same text. The entries can therefore be made only after the
        // loop.
        const std::string package = read_line(directory + "topology/physical_package_id");
        const auto listed = std::find_if(package_masks.begin(), package_masks.end(),
                                         [&](const auto& known) { return known.first == package; });
        if (listed == package_masks.end()) package_masks.emplace_back(package, bit);
        else listed->second |= bit;

        add_caches(directory, numbering, caches);
    }

    // The order of the result is cores, caches, packages, nodes, and within the first three the
    // order in which the numbering first meets each.
    std::vector<LogicalProcessorEntry> entries = cores;
    entries.insert(entries.end(), caches.begin(), caches.end());
    for (const auto& [id, mask] : package_masks) entries.push_back(entry_of(kRelationProcessorPackage, mask));
    // Passes the numbering with the offline processors blanked out, so a node left with only those
    // disappears.
    const std::vector<LogicalProcessorEntry> nodes = read_numa_nodes(system_root, numbering, all);
    entries.insert(entries.end(), nodes.begin(), nodes.end());
    return entries;
}

// The places serve twice: to order the whole machine's processors, and then to cut that order down
// to one group.
std::vector<int> read_query_numbering(const std::string& system_root) {
    const std::vector<ProcessorPlace> places = read_processor_places(system_root);
    return first_processor_group(places, linux_numbers_in_programs_order(places));
}
