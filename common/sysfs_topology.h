// Linux's own description of the processor topology, read from sysfs into the
// entries of the logical-processor query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"
#include "processor_numbering.h"

// `system_root` is the directory holding cpu/ and node/ (/sys/devices/system on a
// running system). One core entry per physical core, one cache entry per cache
// instance, one package entry per package, one NUMA-node entry per node, over the
// online processors among `linux_numbers` (at most 64, as Windows' query covers one
// processor group), each mask's bit i standing for linux_numbers[i]. Empty when none
// of them is online or the list of online processors cannot be read.
std::vector<LogicalProcessorEntry> read_sysfs_topology(const std::string& system_root,
                                                       const std::vector<int>& linux_numbers);

// The processors of a kernel cpu list such as "0-3,8,10-11" as a mask whose bit i
// stands for linux_numbers[i] (the first 64); processors not among them are dropped.
std::uint64_t mask_of_cpu_list(const std::string& list, const std::vector<int>& linux_numbers);

// The processor numbers of a kernel cpu list, ascending, however high they go.
std::vector<int> parse_cpu_numbers(const std::string& list);

// Where each online processor sits, however high its number, ascending by Linux's
// number; the ids are what sysfs names each group by. Empty when the list of online
// processors cannot be read.
std::vector<ProcessorPlace> read_processor_places(const std::string& system_root);

// Linux's number of each logical processor that the query covers, in the programs'
// order: processor 0's processor group (first_processor_group) of the whole machine.
std::vector<int> read_query_numbering(const std::string& system_root);

// The sizes of every L3 cache serving an online processor, however high its number,
// added up: the whole machine, not processor 0's group alone; 0 when none is reported.
std::uint64_t read_total_l3_bytes(const std::string& system_root);
