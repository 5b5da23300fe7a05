#include "processor_groups.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform.h"

// Two full groups and a short third, as on a 160-processor machine.
TEST(ProcessorGroups, NumberGroupsOneAfterAnotherAndBack) {
    const std::vector<std::int32_t> sizes = {64, 64, 32};
    struct Case {
        GroupedProcessor grouped;
        std::int32_t number;
    };
    const Case cases[] = {{{0, 0}, 0}, {{0, 63}, 63}, {{1, 0}, 64}, {{1, 63}, 127}, {{2, 0}, 128}, {{2, 31}, 159}};
    for (const Case& c : cases) {
        EXPECT_EQ(machine_number_of(sizes, c.grouped), c.number);
        GroupedProcessor back{};
        ASSERT_TRUE(grouped_processor_of(sizes, c.number, back)) << c.number;
        EXPECT_EQ(back.group, c.grouped.group) << c.number;
        EXPECT_EQ(back.bit, c.grouped.bit) << c.number;
    }
    GroupedProcessor none{};
    EXPECT_FALSE(grouped_processor_of(sizes, 160, none));
    EXPECT_FALSE(grouped_processor_of(sizes, -1, none));
}

TEST(ProcessorGroups, NumberL3GroupsInOrderOfTheirFirstProcessor) {
    EXPECT_EQ(numbered_in_order_of_appearance({7, 7, 3, 3, -1, 7, 9}),
              (std::vector<std::int32_t>{0, 0, 1, 1, -1, 0, 2}));
}

namespace {

struct GroupMask {
    std::uint16_t group;
    std::uint64_t mask;
};

void append_bytes(std::vector<unsigned char>& buffer, std::size_t at, const void* value, std::size_t bytes) {
    std::memcpy(buffer.data() + at, value, bytes);
}

// A cache record as GetLogicalProcessorInformationEx writes it. `group_count` is what
// the record says; Windows before Windows 11 writes 0 there and one mask.
void append_cache_record(std::vector<unsigned char>& buffer, std::uint8_t level, std::uint16_t group_count,
                         const std::vector<GroupMask>& masks) {
    const std::size_t at = buffer.size();
    const std::uint32_t relationship = kRelationCache;
    const auto size = static_cast<std::uint32_t>(40 + 16 * masks.size());
    buffer.resize(at + size);
    append_bytes(buffer, at, &relationship, 4);
    append_bytes(buffer, at + 4, &size, 4);
    buffer[at + 8] = level;
    append_bytes(buffer, at + 38, &group_count, 2);
    for (std::size_t i = 0; i < masks.size(); ++i) {
        append_bytes(buffer, at + 40 + 16 * i, &masks[i].mask, 8);
        append_bytes(buffer, at + 48 + 16 * i, &masks[i].group, 2);
    }
}

// A processor-core record: 48 bytes, neither the cache record's size nor the whole union's.
void append_core_record(std::vector<unsigned char>& buffer) {
    const std::size_t at = buffer.size();
    const std::uint32_t header[] = {kRelationProcessorCore, 48};
    buffer.resize(at + 48);
    append_bytes(buffer, at, header, sizeof header);
}

}  // namespace

// Groups of 4, 4 and 2: an L3 spanning groups 0 and 1 in one record, one in an older
// Windows' record, and one in the last record, which is shorter than the whole union.
TEST(ProcessorGroups, L3CacheOfEachProcessorFromTheRecordsThatFit) {
    const std::vector<std::int32_t> sizes = {4, 4, 2};
    std::vector<unsigned char> records;
    append_cache_record(records, 1, 1, {{0, 0x3}});
    append_core_record(records);
    append_cache_record(records, 3, 2, {{0, 0xF}, {1, 0x3}});
    append_cache_record(records, 3, 0, {{1, 0xC}});
    append_cache_record(records, 3, 1, {{2, 0x3}});

    std::vector<unsigned char> count_past_size;
    append_cache_record(count_past_size, 3, 3, {{0, 0xF}, {1, 0xF}});

    // A record for groups 5 and 3, neither of which this machine has, before the real
    // ones and in the middle of one: only the masks of real groups count.
    std::vector<unsigned char> groups_past_machine;
    append_cache_record(groups_past_machine, 3, 1, {{5, 0xFFFF'FFFF'FFFF'FFFF}});
    append_cache_record(groups_past_machine, 3, 2, {{0, 0xF}, {3, 0xF}});
    append_cache_record(groups_past_machine, 3, 2, {{1, 0xF}, {2, 0x3}});

    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        std::vector<long> caches;
    };
    const Case cases[] = {
        {"every record", records, {2, 2, 2, 2, 2, 2, 3, 3, 4, 4}},
        {"the last record cut short", {records.begin(), records.end() - 8}, {2, 2, 2, 2, 2, 2, 3, 3, -1, -1}},
        {"more masks counted than the record holds", count_past_size, {0, 0, 0, 0, 0, 0, 0, 0, -1, -1}},
        {"no records", {}, std::vector<long>(10, -1)},
        {"groups past the machine", groups_past_machine, {1, 1, 1, 1, 2, 2, 2, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(l3_cache_of_processors(c.bytes.data(), c.bytes.size(), sizes), c.caches) << c.name;
    }
    // The L3 groups the programs number: the record of no real group leaves no gap.
    EXPECT_EQ(numbered_in_order_of_appearance(
                  l3_cache_of_processors(groups_past_machine.data(), groups_past_machine.size(), sizes)),
              (std::vector<std::int32_t>{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
}

// Cascane's and Ballast's sizing counts every L3 of the machine: groups 0 and 1 each
// have their own here, and the query of the calling thread's group saw only one.
TEST(ProcessorGroups, L3BytesAddUpEveryGroupsCaches) {
    const auto with_size = [](std::vector<unsigned char> buffer, std::size_t record_at, std::uint32_t bytes) {
        std::memcpy(buffer.data() + record_at + 12, &bytes, 4);
        return buffer;
    };
    std::vector<unsigned char> records;
    append_cache_record(records, 2, 1, {{0, 0x3}});
    const std::size_t first_l3 = records.size();
    append_cache_record(records, 3, 1, {{0, 0xFF}});
    append_core_record(records);
    const std::size_t second_l3 = records.size();
    append_cache_record(records, 3, 0, {{1, 0xFF}});
    records = with_size(with_size(with_size(records, 0, 1 << 20), first_l3, 32 << 20), second_l3, 16 << 20);
    EXPECT_EQ(l3_bytes_of_cache_records(records.data(), records.size()), std::uint64_t{48} << 20);
    EXPECT_EQ(l3_bytes_of_cache_records(records.data(), records.size() - 8), std::uint64_t{32} << 20);
    EXPECT_EQ(l3_bytes_of_cache_records(nullptr, 0), 0u);
}

// A process starts in one primary group, handed out round-robin: unless its mask was
// narrowed on purpose, every processor of every group is usable, processor 0 with them.
TEST(ProcessorGroups, UsableGroupsAreEveryGroupUnlessTheAffinityWasNarrowed) {
    const std::vector<std::int32_t> sizes = {64, 64, 32};
    const std::uint64_t all = ~std::uint64_t{0};
    const std::uint64_t low32 = 0xFFFFFFFF;
    struct Case {
        const char* name;
        std::vector<std::uint16_t> groups;
        std::uint64_t process_mask;
        std::vector<std::uint64_t> masks;
    };
    const Case cases[] = {
        {"primary group 1, its whole mask", {1}, all, {all, all, low32}},
        {"primary group 2, its whole mask", {2}, low32, {all, all, low32}},
        {"primary group 1, narrowed to 8 processors", {1}, 0xFF, {0, 0xFF, 0}},
        {"threads in two groups", {0, 2}, 0, {all, all, low32}},
        {"no mask known", {0}, 0, {all, all, low32}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usable_group_masks(sizes, c.groups, c.process_mask), c.masks) << c.name;
    }
}

// A program of one thread per processor must reach past its primary group, where the
// system's count of processors names one group only; on one group it is left alone.
TEST(ProcessorGroups, ThreadsSpreadOverEveryUsableGroupAndStayUnpinnedOnOne) {
    const std::uint64_t all = ~std::uint64_t{0};
    std::vector<std::int32_t> every_processor(160);
    for (std::int32_t number = 0; number < 160; ++number) every_processor[static_cast<std::size_t>(number)] = number;
    struct Case {
        const char* name;
        std::vector<std::int32_t> sizes;
        std::vector<std::uint64_t> masks;
        std::vector<std::int32_t> processors;
    };
    const Case cases[] = {
        {"three groups, all usable", {64, 64, 32}, {all, all, 0xFFFFFFFF}, every_processor},
        {"two groups, part of each", {4, 4}, {0x9, 0x6}, {0, 3, 5, 6}},
        {"one group", {12}, {0xFFF}, {}},
        {"two groups, narrowed to one", {64, 64}, {0, 0xFF}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(processors_to_spread_over(c.sizes, c.masks), c.processors) << c.name;
    }
}
