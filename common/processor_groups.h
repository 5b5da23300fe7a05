// Machine-wide processor numbers over Windows' processor groups, and L3 group numbers,
// worked out without the system so that both can be tested anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A processor as Windows addresses it: its group and its bit within the group.
struct GroupedProcessor {
    std::uint16_t group;
    std::uint8_t bit;
};

// The groups' processors follow one another: group g's bit b is the sum of the sizes
// of the groups before g, plus b. `group_sizes` are the active processors per group.
std::int32_t machine_number_of(const std::vector<std::int32_t>& group_sizes, GroupedProcessor processor);

// The reverse; false when `number` is past the last group.
bool grouped_processor_of(const std::vector<std::int32_t>& group_sizes, std::int32_t number,
                          GroupedProcessor& processor);

// The processors of each active group that a process may run on, one mask per group,
// from what Windows says of it: the groups it has threads in and, when that is one,
// its affinity mask there. A process is started in one primary group, which Windows
// hands out round-robin; while its mask is that whole group nothing restricted it, and
// its threads may run on every processor of every group. A narrower mask was set on
// purpose (start /affinity, a parent's mask) and is kept to.
std::vector<std::uint64_t> usable_group_masks(const std::vector<std::int32_t>& group_sizes,
                                              const std::vector<std::uint16_t>& process_groups,
                                              std::uint64_t process_mask);

// The processors, in machine numbers, that a program running one thread on each
// processor pins those threads to: every usable one (`usable_masks`, one per group)
// when they lie in more than one group, since a thread otherwise stays in the process's
// primary group. None when they lie in one group: there the system's own count of
// processors names them all and its scheduler places the threads.
std::vector<std::int32_t> processors_to_spread_over(const std::vector<std::int32_t>& group_sizes,
                                                    const std::vector<std::uint64_t>& usable_masks);

// The L3 cache record that serves each processor of the machine (numbered as above),
// by the record's place among `length` bytes of SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX
// records (what GetLogicalProcessorInformationEx writes); -1 for a processor that no
// record names. Each record is stepped over by its own size and read only as far as
// that size and the buffer hold; a record that does not fit ends the reading. An L3
// cache record lists a processor mask for each group it serves.
std::vector<long> l3_cache_of_processors(const unsigned char* records, std::size_t length,
                                         const std::vector<std::int32_t>& group_sizes);

// The sizes of the L3 cache records among `length` bytes of the same records, added
// up, read by the same rules: every group's caches, not the calling thread's alone.
std::uint64_t l3_bytes_of_cache_records(const unsigned char* records, std::size_t length);

// Numbers the groups named in `group_ids` (one id per processor, in processor order;
// -1 for none) from 0 in the order their first processors appear; -1 stays -1.
std::vector<std::int32_t> numbered_in_order_of_appearance(const std::vector<long>& group_ids);
