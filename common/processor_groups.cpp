/*
 * Does the arithmetic of processor groups on plain values, without asking the system anything:
 * callers pass in group sizes, affinity masks and raw cache records. Groups are laid end to end,
 * so a processor's machine number is the sizes of the groups before its own plus its bit. The two
 * cache functions walk the same variable-length records, one to find which L3 cache serves each
 * processor and one to add up sizes. The record indexes from the first are then made into small
 * consecutive numbers by numbered_in_order_of_appearance.
 */
#include "processor_groups.h"

#include <algorithm>
#include <cstring>

#include "platform.h"

namespace {

// The record layout on x86-64: Relationship and Size, then for a cache Level,
// Associativity, LineSize, CacheSize, Type, 18 reserved bytes, GroupCount, and
// GroupCount GROUP_AFFINITY entries (Mask, Group, 3 reserved words). Windows before
// Windows 11 and Server 2022 reserved GroupCount too, writing 0 there and one entry.
constexpr std::size_t kRecordHeaderBytes = 8;
// Offsets count from the start of the record, header included, except the last, which counts from
// the start of a GROUP_AFFINITY entry.
constexpr std::size_t kCacheLevelOffset = 8;
constexpr std::size_t kCacheSizeOffset = 12;
constexpr std::size_t kCacheGroupCountOffset = 38;
constexpr std::size_t kCacheGroupMasksOffset = 40;
constexpr std::size_t kGroupAffinityBytes = 16;
constexpr std::size_t kGroupAffinityGroupOffset = 8;

// Copies the bytes out, since a record in a byte buffer need not be aligned for Field.
template <typename Field>
Field field_at(const unsigned char* bytes) {
    Field field;
    std::memcpy(&field, bytes, sizeof field);
    return field;
}

}  // namespace

// With group sizes {64, 32}, bit 5 of group 1 is 64 + 5 = 69.
std::int32_t machine_number_of(const std::vector<std::int32_t>& group_sizes, GroupedProcessor processor) {
    std::int32_t number = processor.bit;
    for (std::size_t group = 0; group < processor.group && group < group_sizes.size(); ++group) {
        number += group_sizes[group];
    }
    return number;
}

// The inverse of machine_number_of: with sizes {64, 32}, 69 is not below 64, so 64 is taken off
// and 5 falls in group 1. A negative number or one past the last group gives false and leaves
// `processor` untouched.
bool grouped_processor_of(const std::vector<std::int32_t>& group_sizes, std::int32_t number,
                          GroupedProcessor& processor) {
    if (number < 0) return false;
    for (std::size_t group = 0; group < group_sizes.size(); ++group) {
        if (number < group_sizes[group]) {
            processor = {static_cast<std::uint16_t>(group), static_cast<std::uint8_t>(number)};
            return true;
        }
        number -= group_sizes[group];
    }
    return false;
}

std::vector<std::uint64_t> usable_group_masks(const std::vector<std::int32_t>& group_sizes,
                                              const std::vector<std::uint16_t>& process_groups,
                                              std::uint64_t process_mask) {
    std::vector<std::uint64_t> masks;
    for (const std::int32_t size : group_sizes) {
        // Shifting a 64-bit value by 64 is undefined, so a full group gets its mask directly. A
        // size of 6 gives 0x3F, and zero or less gives an empty mask.
        masks.push_back(size >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << std::max(size, 0)) - 1);
    }
    if (process_groups.size() == 1 && process_groups[0] < masks.size()) {
        const std::uint64_t whole = masks[process_groups[0]];
        const std::uint64_t allowed = process_mask & whole;
        // Only a mask that leaves out part of the group counts as a restriction, and then every
        // other group is emptied. With sizes {8, 8} and group 1, mask 0x0F gives {0, 0x0F}, while
        // 0xFF, or 0 for an unknown mask, leaves {0xFF, 0xFF}.
        if (allowed != 0 && allowed != whole) {
            std::fill(masks.begin(), masks.end(), 0);
            masks[process_groups[0]] = allowed;
        }
    }
    return masks;
}

std::vector<std::int32_t> processors_to_spread_over(const std::vector<std::int32_t>& group_sizes,
                                                    const std::vector<std::uint64_t>& usable_masks) {
    std::vector<std::int32_t> processors;
    std::size_t groups_used = 0;
    for (std::size_t group = 0; group < group_sizes.size() && group < usable_masks.size(); ++group) {
        groups_used += usable_masks[group] != 0;
        for (std::int32_t bit = 0; bit < group_sizes[group] && bit < 64; ++bit) {
            if ((usable_masks[group] >> bit & 1) == 0) continue;
            processors.push_back(
                machine_number_of(group_sizes, {static_cast<std::uint16_t>(group), static_cast<std::uint8_t>(bit)}));
        }
    }
    // An empty result means there is nothing to spread over, because the usable processors lie in
    // fewer than two groups. With sizes {4, 4}, masks {0x5, 0x3} give 0, 2, 4, 5, but {0x5, 0}
    // gives an empty list.
    if (groups_used < 2) processors.clear();
    return processors;
}

std::vector<long> l3_cache_of_processors(const unsigned char* records, std::size_t length,
                                         const std::vector<std::int32_t>& group_sizes) {
    std::int32_t processors = 0;
    for (const std::int32_t size : group_sizes) processors += size;
    // A processor that no L3 record names keeps -1.
    std::vector<long> caches(static_cast<std::size_t>(processors), -1);
    long record_index = 0;
    // The subtraction cannot wrap, because offset only advances by sizes already checked against
    // what is left. The index counts skipped records too, so L3 ids are distinct but may have
    // gaps.
    for (std::size_t offset = 0; length - offset >= kRecordHeaderBytes; ++record_index) {
        const unsigned char* record = records + offset;
        const auto relationship = field_at<std::uint32_t>(record);
        const std::size_t size = field_at<std::uint32_t>(record + 4);
        // A size below the header, zero included, would stall the walk or misplace the next
        // record, and one beyond the buffer would read past it; what was found so far is kept.
        if (size < kRecordHeaderBytes || size > length - offset) break;
        offset += size;
        if (relationship != kRelationCache || size < kCacheGroupMasksOffset || record[kCacheLevelOffset] != 3) continue;
        // A count of 0 comes from systems that reserve the field, where one entry is still
        // present.
        const std::size_t groups = std::max<std::size_t>(field_at<std::uint16_t>(record + kCacheGroupCountOffset), 1);
        for (std::size_t entry = 0; entry < groups; ++entry) {
            const std::size_t entry_offset = kCacheGroupMasksOffset + entry * kGroupAffinityBytes;
            // The count is not relied on alone: an entry must also fit inside its record.
            if (entry_offset + kGroupAffinityBytes > size) break;
            const auto mask = field_at<std::uint64_t>(record + entry_offset);
            const auto group = field_at<std::uint16_t>(record + entry_offset + kGroupAffinityGroupOffset);
            if (group >= group_sizes.size()) continue;
            for (std::int32_t bit = 0; bit < group_sizes[group] && bit < 64; ++bit) {
                if ((mask >> bit & 1) == 0) continue;
                const std::int32_t number = machine_number_of(group_sizes, {group, static_cast<std::uint8_t>(bit)});
                caches[static_cast<std::size_t>(number)] = record_index;
            }
        }
    }
    return caches;
}

// Each L3 record adds its size once, however many processors share that cache. The walk stops at a
// malformed record as in l3_cache_of_processors and returns the total up to there.
std::uint64_t l3_bytes_of_cache_records(const unsigned char* records, std::size_t length) {
    std::uint64_t total = 0;
    for (std::size_t offset = 0; length - offset >= kRecordHeaderBytes;) {
        const unsigned char* record = records + offset;
        const std::size_t size = field_at<std::uint32_t>(record + 4);
        if (size < kRecordHeaderBytes || size > length - offset) break;
        offset += size;
        if (field_at<std::uint32_t>(record) == kRelationCache && size >= kCacheGroupMasksOffset &&
            record[kCacheLevelOffset] == 3) {
            total += field_at<std::uint32_t>(record + kCacheSizeOffset);
        }
    }
    return total;
}

// Ids {7, 7, -1, 9, 7} become {0, 0, -1, 1, 0}: equal ids share a number, and -1 passes through
// without using one up.
std::vector<std::int32_t> numbered_in_order_of_appearance(const std::vector<long>& group_ids) {
    std::vector<long> seen;
    std::vector<std::int32_t> numbers;
    for (const long id : group_ids) {
        if (id == -1) {
            numbers.push_back(-1);
            continue;
        }
        auto known = std::find(seen.begin(), seen.end(), id);
        // Insertion may move the vector's storage, so the iterator it returns replaces the old one
        // before the position is computed.
        if (known == seen.end()) known = seen.insert(seen.end(), id);
        numbers.push_back(static_cast<std::int32_t>(known - seen.begin()));
    }
    return numbers;
}
