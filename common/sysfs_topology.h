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
// instance, one package entry per package, one NUMA-node entry per node; like
// Windows' query outside processor groups it covers logical processors 0 to 63 only.
// Empty when the list of online processors cannot be read.
std::vector<LogicalProcessorEntry> read_sysfs_topology(const std::string& system_root);

// A kernel cpu list such as "0-3,8,10-11" as the mask of its processors below 64.
std::uint64_t parse_cpu_list(const std::string& list);

// The processor numbers of a kernel cpu list, ascending, however high they go.
std::vector<int> parse_cpu_numbers(const std::string& list);

// Where each online processor sits, however high its number, ascending by Linux's
// number; the ids are what sysfs names each group by. Empty when the list of online
// processors cannot be read.
std::vector<ProcessorPlace> read_processor_places(const std::string& system_root);

// Linux's number of each logical processor that the query covers (the online ones
// below 64), in the programs' order: the query's reach numbered on its own, as
// Windows' query covers one processor group.
std::vector<int> read_query_numbering(const std::string& system_root);
