// The numbering of logical processors that the programs assume, laid over Linux's.
// The programs count on the threads of a core being numbered next to each other, the
// cores of an L3 group likewise, and L3 groups, NUMA nodes and packages in order, as
// Windows numbers them. Linux usually numbers the second threads of all cores after
// the first ones, so the platform layer translates in both directions here.
#pragma once

#include <cstdint>
#include <vector>

#include "platform.h"

// Linux's number of each logical processor, indexed by the programs' number: the
// processors of `linux_entries` (the query's entries in Linux's numbering) ordered by
// package, NUMA node, L3 group, core and thread, each group placed by its lowest Linux
// number. Linux's processor 0 therefore stays logical processor 0.
std::vector<int> linux_numbers_of_logical_processors(const std::vector<LogicalProcessorEntry>& linux_entries);

// The entries with every mask moved from Linux's numbering to the programs'.
std::vector<LogicalProcessorEntry> in_programs_numbering(std::vector<LogicalProcessorEntry> linux_entries,
                                                         const std::vector<int>& linux_numbers);

// Linux's numbers of the logical processors set in `mask`; bits past the numbering name
// no processor and are dropped.
std::vector<int> linux_numbers_of(std::uint64_t mask, const std::vector<int>& linux_numbers);
