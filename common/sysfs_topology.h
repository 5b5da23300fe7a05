// Linux's own description of the processor topology, read from sysfs into the
// entries of the logical-processor query.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

// `system_root` is the directory holding cpu/ and node/ (/sys/devices/system on a
// running system). One core entry per physical core, one cache entry per cache
// instance, one package entry per package, one NUMA-node entry per node; like
// Windows' query outside processor groups it covers logical processors 0 to 63 only.
// Empty when the list of online processors cannot be read.
std::vector<LogicalProcessorEntry> read_sysfs_topology(const std::string& system_root);

// A kernel cpu list such as "0-3,8,10-11" as the mask of its processors below 64.
std::uint64_t parse_cpu_list(const std::string& list);
