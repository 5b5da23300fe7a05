// The numbering of logical processors that the programs assume, laid over Linux's.
// The programs count on the threads of a core being numbered next to each other, the
// cores of an L3 group likewise, and L3 groups, NUMA nodes and packages in order, as
// Windows numbers them. Linux usually numbers the second threads of all cores after
// the first ones, so the platform layer translates in both directions here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform.h"

// The logical processors one mask, and so one processor group, can name.
constexpr std::size_t kMaskProcessors = 64;

// Where a Linux processor sits: the ids that its package, NUMA node, L3 group and core
// go by (any value the members of a group share; -1 where the system says nothing).
struct ProcessorPlace {
    int linux_number;
    long package;
    long node;
    long l3_group;
    long core;
};

// Linux's number of each logical processor, indexed by the programs' number: the
// processors ordered by package, NUMA node, L3 group, core and thread, each group
// placed by its lowest Linux number among `places`. Linux's lowest processor (0) is
// therefore logical processor 0.
std::vector<int> linux_numbers_in_programs_order(const std::vector<ProcessorPlace>& places);

// The L3 group of each logical processor of `linux_numbers`, numbered from 0 in the
// order the groups' first processors appear; -1 where the system reports no L3 cache.
std::vector<std::int32_t> l3_group_numbers(const std::vector<ProcessorPlace>& places,
                                           const std::vector<int>& linux_numbers);

// Linux's numbers of the processors in processor 0's processor group, in the
// programs' order: the first part of `linux_numbers` (the whole machine in that order),
// cut where Windows would end the group. Windows fills a group of at most 64 logical
// processors with whole NUMA nodes while they fit; a node of more than 64 it splits
// into groups of whole cores, as few as hold it and as even in cores as possible.
std::vector<int> first_processor_group(const std::vector<ProcessorPlace>& places,
                                       const std::vector<int>& linux_numbers);

// Linux's numbers of the logical processors set in `mask`; bits past the numbering name
// no processor and are dropped.
std::vector<int> linux_numbers_of(std::uint64_t mask, const std::vector<int>& linux_numbers);
