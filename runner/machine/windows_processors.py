"""The whole Windows machine across its processor groups, and what of it the programs may use.

GetLogicalProcessorInformation answers for the calling thread's processor group alone,
at most 64 processors; GetLogicalProcessorInformationEx lists every core, cache,
package, node and group of the machine, each record with a processor mask per group it
spans. From it come the machine's counts and those of group 0, the group Pellicot pins
itself to and takes its census in.
"""
import struct
from typing import NamedTuple

RELATION_PROCESSOR_CORE, RELATION_NUMA_NODE, RELATION_CACHE, RELATION_PACKAGE, RELATION_GROUP = 0, 1, 2, 3, 4
# Windows 11 and Server 2022 may name a node's full record RelationNumaNodeEx.
RELATION_NUMA_NODE_EX = 6
RELATION_ALL = 0xFFFF
RECORD_HEADER_BYTES = 8
GROUP_AFFINITY_BYTES = 16
PROCESSOR_GROUP_INFO_BYTES = 48

# Where each record's group count and first group mask lie, after Relationship and
# Size. Windows before Windows 11 and Server 2022 reserved the count of caches and
# nodes, writing 0 there and one mask.
GROUP_MASKS_AT = {RELATION_PROCESSOR_CORE: (30, 32), RELATION_PACKAGE: (30, 32),
                  RELATION_NUMA_NODE: (30, 32), RELATION_NUMA_NODE_EX: (30, 32), RELATION_CACHE: (38, 40)}
CACHE_LEVEL_AT, NODE_NUMBER_AT = 8, 8


class Record(NamedTuple):
    relationship: int
    masks: dict  # {group: processor mask}
    level: int = 0  # a cache's
    node: int = 0  # a NUMA node's number


def records(buffer):
    """The records among the bytes GetLogicalProcessorInformationEx wrote, each stepped
    over by its own size; one that does not fit the buffer ends the reading. A group
    record comes back with the active processors' mask of each group."""
    found, offset = [], 0
    while len(buffer) - offset >= RECORD_HEADER_BYTES:
        relationship, size = struct.unpack_from("<II", buffer, offset)
        if size < RECORD_HEADER_BYTES or size > len(buffer) - offset:
            break
        record = buffer[offset:offset + size]
        offset += size
        if relationship == RELATION_GROUP and size >= 32:
            active, = struct.unpack_from("<H", record, 10)
            masks = {group: struct.unpack_from("<Q", record, 32 + group * PROCESSOR_GROUP_INFO_BYTES + 40)[0]
                     for group in range(active) if 32 + (group + 1) * PROCESSOR_GROUP_INFO_BYTES <= size}
            found.append(Record(relationship, masks))
        elif relationship in GROUP_MASKS_AT and size >= GROUP_MASKS_AT[relationship][1]:
            if relationship == RELATION_NUMA_NODE_EX:
                relationship = RELATION_NUMA_NODE
            count_at, masks_at = GROUP_MASKS_AT[relationship]
            count = max(struct.unpack_from("<H", record, count_at)[0], 1)
            masks = {}
            for entry in range(count):
                at = masks_at + entry * GROUP_AFFINITY_BYTES
                if at + GROUP_AFFINITY_BYTES > size:
                    break
                mask, group = struct.unpack_from("<QH", record, at)
                masks[group] = masks.get(group, 0) | mask
            found.append(Record(relationship, masks, level=record[CACHE_LEVEL_AT] if relationship == RELATION_CACHE
                                else 0, node=struct.unpack_from("<I", record, NODE_NUMBER_AT)[0]))
    return found


def group_sizes(found):
    """The number of active processors of each group, in group order."""
    groups = next((record.masks for record in found if record.relationship == RELATION_GROUP), {})
    return [bin(groups[group]).count("1") for group in sorted(groups)]


def topology(found, group=None):
    """The counts of cores, L3 groups, packages and NUMA nodes of the whole machine, or
    of those that have processors in `group` (what the one-group query of a thread in
    that group reports)."""
    def counted(record):
        return any(mask for key, mask in record.masks.items() if group is None or key == group)
    kept = [record for record in found if counted(record)]
    return {"cores": sum(record.relationship == RELATION_PROCESSOR_CORE for record in kept),
            "l3_groups": sum(record.relationship == RELATION_CACHE and record.level == 3 for record in kept),
            "packages": sum(record.relationship == RELATION_PACKAGE for record in kept),
            # A node of more than 64 processors spans groups; it may come back once per group.
            "numa_nodes": len({record.node for record in kept if record.relationship == RELATION_NUMA_NODE})}


def usable_group_masks(sizes, process_groups, process_mask):
    """The processors of each group that a process and the programs it starts may run
    on, from the groups it has threads in and, when that is one, its affinity mask
    there. Windows gives a process one primary group, round-robin; while its mask is
    that whole group nothing restricted it and every processor of every group is
    usable. A narrower mask was set on purpose (start /affinity, a parent's) and holds."""
    masks = [(1 << size) - 1 for size in sizes]
    if len(process_groups) == 1 and process_groups[0] < len(masks):
        whole = masks[process_groups[0]]
        allowed = process_mask & whole
        if allowed not in (0, whole):
            masks = [0] * len(masks)
            masks[process_groups[0]] = allowed
    return masks


def usable_numbers(sizes, masks):
    """The machine-wide numbers of the processors in `masks`, the groups' processors
    one after another as the programs number them."""
    numbers, start = [], 0
    for size, mask in zip(sizes, masks):
        numbers += [start + bit for bit in range(size) if mask >> bit & 1]
        start += size
    return numbers


def query_records(kernel32):
    """Every record of the machine, or None where Windows refuses them."""
    import ctypes
    from ctypes import wintypes

    length = wintypes.DWORD(0)
    kernel32.GetLogicalProcessorInformationEx(RELATION_ALL, None, ctypes.byref(length))
    buffer = ctypes.create_string_buffer(length.value)
    if length.value and kernel32.GetLogicalProcessorInformationEx(RELATION_ALL, buffer, ctypes.byref(length)):
        return records(buffer.raw[:length.value])
    return None


def process_affinity(kernel32):
    """The groups this process has threads in and its affinity mask, (groups, mask);
    the mask is 0 where Windows does not say."""
    import ctypes

    kernel32.GetCurrentProcess.restype = ctypes.c_void_p
    process = ctypes.c_void_p(kernel32.GetCurrentProcess())
    count = ctypes.c_ushort(0)
    kernel32.GetProcessGroupAffinity(process, ctypes.byref(count), None)
    groups = (ctypes.c_ushort * max(count.value, 1))()
    if not (count.value and kernel32.GetProcessGroupAffinity(process, ctypes.byref(count), groups)):
        return [], 0
    process_mask, system_mask = ctypes.c_size_t(), ctypes.c_size_t()
    if not kernel32.GetProcessAffinityMask(process, ctypes.byref(process_mask), ctypes.byref(system_mask)):
        return list(groups[:count.value]), 0
    return list(groups[:count.value]), process_mask.value


def processors(kernel32):
    """What the machine record takes from Windows: the whole machine's topology, group
    0's for the hand-off lines, and the processors the programs may use; all unknown
    where Windows refuses the query."""
    found = query_records(kernel32)
    if found is None:
        unknown = dict.fromkeys(("cores", "l3_groups", "packages", "numa_nodes"))
        return {"topology": unknown, "hand_off_topology": unknown,
                "logical_processors_available": None, "first_usable_processor": None}
    sizes = group_sizes(found)
    usable = usable_numbers(sizes, usable_group_masks(sizes, *process_affinity(kernel32)))
    return {"topology": topology(found), "hand_off_topology": topology(found, group=0),
            "logical_processors_available": len(usable) or None,
            "first_usable_processor": usable[0] if usable else None}
