// Linux's NUMA nodes as sysfs lists them under node/, memory-only ones included.
#pragma once

#include <string>
#include <vector>

#include "numa_memory.h"

// The nodes under `system_root`/node (/sys/devices/system on a running system), each
// with the processors of `usable` on it; `linux_numbers` is Linux's number of each
// logical processor of the programs' numbering. A node has memory when the kernel's
// has_memory list names it; where the list is missing, every node does. Without a node
// directory (a kernel without NUMA support) the machine is node 0 with every usable
// processor and the memory.
std::vector<NumaNode> read_sysfs_nodes(const std::string& system_root, const std::vector<int>& linux_numbers,
                                       const std::vector<UsableProcessor>& usable);
