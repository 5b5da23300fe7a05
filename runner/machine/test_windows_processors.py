"""The Windows machine record over processor groups, from recorded query answers of
made-up machines of two groups (Wine has one)."""
import ctypes
import struct
import sys
import types
import unittest
from unittest import mock

from machine import description
from machine import windows_processors as windows

FULL40 = (1 << 40) - 1


def affinities(masks, count_at, masks_at, head):
    """A record of `head` bytes after Relationship and Size, with the group count at
    `count_at` and one GROUP_AFFINITY per (group, mask) from `masks_at`."""
    body = bytearray(head + 16 * len(masks))
    struct.pack_into("<H", body, count_at, len(masks))
    for index, (group, mask) in enumerate(masks):
        struct.pack_into("<QH", body, masks_at + 16 * index, mask, group)
    return body


def record(relationship, body):
    return struct.pack("<II", relationship, 8 + len(body)) + bytes(body)


def core(group, mask):
    return record(windows.RELATION_PROCESSOR_CORE, affinities([(group, mask)], 22, 24, 24))


def package(masks):
    return record(windows.RELATION_PACKAGE, affinities(masks, 22, 24, 24))


def node(number, masks, count=None, relationship=windows.RELATION_NUMA_NODE):
    body = affinities(masks, 22, 24, 24)
    struct.pack_into("<I", body, 0, number)
    if count is not None:  # before Windows 11: the count reserved, written 0
        struct.pack_into("<H", body, 22, count)
    return record(relationship, body)


def cache(level, masks, count=None):
    body = affinities(masks, 30, 32, 32)
    body[0] = level
    struct.pack_into("<I", body, 4, 32 << 20)
    if count is not None:
        struct.pack_into("<H", body, 30, count)
    return record(windows.RELATION_CACHE, body)


def groups(sizes):
    body = bytearray(24 + 48 * len(sizes))
    struct.pack_into("<HH", body, 0, len(sizes), len(sizes))
    for index, size in enumerate(sizes):
        struct.pack_into("<BB", body, 24 + 48 * index, size, size)
        struct.pack_into("<Q", body, 24 + 48 * index + 40, (1 << size) - 1)
    return record(windows.RELATION_GROUP, body)


def cores_of(group, count):
    """`count` cores of two threads, filling the group's bits from 0."""
    return [core(group, 0b11 << 2 * index) for index in range(count)]


# Two packages of 20 cores of two threads, each package a node with its own L3 and its
# own group of 40, as Windows 10 writes it.
TWO_PACKAGES = b"".join(
    cores_of(0, 20) + cores_of(1, 20) +
    [cache(2, [(0, 0b11)], count=0), cache(3, [(0, FULL40)], count=0), cache(3, [(1, FULL40)], count=0),
     package([(0, FULL40)]), package([(1, FULL40)]),
     node(0, [(0, FULL40)], count=0), node(1, [(1, FULL40)], count=0), groups([40, 40])])

# One node of 80 that Windows splits into two groups of 40; Windows 11 names both
# groups in the node's (a RelationNumaNodeEx record), the package's and the L3's.
ONE_NODE_OF_80 = b"".join(
    cores_of(0, 20) + cores_of(1, 20) +
    [cache(3, [(0, FULL40), (1, FULL40)]), package([(0, FULL40), (1, FULL40)]),
     node(0, [(0, FULL40), (1, FULL40)], relationship=windows.RELATION_NUMA_NODE_EX), groups([40, 40])])

# The same node as Windows 10 writes it: a node record per group, each with one mask and
# the node's number; an L3 of each group.
ONE_NODE_OF_80_BEFORE_WINDOWS_11 = b"".join(
    cores_of(0, 20) + cores_of(1, 20) +
    [cache(3, [(0, FULL40)], count=0), cache(3, [(1, FULL40)], count=0), package([(0, FULL40), (1, FULL40)]),
     node(0, [(0, FULL40)], count=0), node(0, [(1, FULL40)], count=0), groups([40, 40])])


class Records(unittest.TestCase):
    def test_the_whole_machine_and_group_zero_of_every_recorded_machine(self):
        cases = [
            ("two packages, a group each", TWO_PACKAGES,
             {"cores": 40, "l3_groups": 2, "packages": 2, "numa_nodes": 2},
             {"cores": 20, "l3_groups": 1, "packages": 1, "numa_nodes": 1}),
            ("one node split in two groups", ONE_NODE_OF_80,
             {"cores": 40, "l3_groups": 1, "packages": 1, "numa_nodes": 1},
             {"cores": 20, "l3_groups": 1, "packages": 1, "numa_nodes": 1}),
            ("one node split in two groups, before Windows 11", ONE_NODE_OF_80_BEFORE_WINDOWS_11,
             {"cores": 40, "l3_groups": 2, "packages": 1, "numa_nodes": 1},
             {"cores": 20, "l3_groups": 1, "packages": 1, "numa_nodes": 1}),
            # A record cut short by the buffer ends the reading: the node and the groups
            # that follow it are not there.
            ("a buffer cut inside a record", TWO_PACKAGES[:-len(groups([40, 40])) - 3],
             {"cores": 40, "l3_groups": 2, "packages": 2, "numa_nodes": 1},
             {"cores": 20, "l3_groups": 1, "packages": 1, "numa_nodes": 1}),
        ]
        for name, buffer, whole, group_zero in cases:
            with self.subTest(name):
                found = windows.records(buffer)
                self.assertEqual(windows.topology(found), whole)
                self.assertEqual(windows.topology(found, group=0), group_zero)
        self.assertEqual(windows.group_sizes(windows.records(TWO_PACKAGES)), [40, 40])


class Usable(unittest.TestCase):
    def test_every_group_is_usable_unless_the_affinity_was_narrowed(self):
        # (groups the process has threads in, its mask there, the usable processors)
        every = list(range(80))
        cases = [
            ("primary group 1, its whole mask", [1], FULL40, every),
            ("primary group 0, its whole mask", [0], FULL40, every),
            ("primary group 1, narrowed to 4 processors", [1], 0xF0, [44, 45, 46, 47]),
            ("primary group 0, narrowed past processor 0", [0], 0b110, [1, 2]),
            ("threads in two groups", [0, 1], 0, every),
            ("nothing known", [], 0, every),
        ]
        for name, process_groups, mask, usable in cases:
            with self.subTest(name):
                masks = windows.usable_group_masks([40, 40], process_groups, mask)
                self.assertEqual(windows.usable_numbers([40, 40], masks), usable)


def stand_in_kernel32(legacy, records, process_groups, process_mask):
    """A kernel32 answering from recorded buffers: `legacy` for the one-group query
    (what a thread in the process's primary group is told), `records` for the whole
    machine's."""
    def answer(buffer, length, data):
        # The first call, without a buffer, only tells the length it needs.
        if buffer is None:
            length._obj.value = len(data)
            return 0
        ctypes.memmove(buffer, data, len(data))
        return 1

    def group_affinity(process, count, found):
        count._obj.value = len(process_groups)
        if found is None:
            return 0
        for index, group in enumerate(process_groups):
            found[index] = group
        return 1

    def affinity_mask(process, mask, system):
        mask._obj.value = process_mask
        return 1

    def memory_status(status):
        struct.pack_into("<Q", status, 8, 16 * 2**30)
        return 1

    return types.SimpleNamespace(
        GetLogicalProcessorInformation=lambda buffer, length: answer(buffer, length, legacy),
        GetLogicalProcessorInformationEx=lambda relation, buffer, length: answer(buffer, length, records),
        GetCurrentProcess=lambda: 1, GetProcessGroupAffinity=group_affinity,
        GetProcessAffinityMask=affinity_mask, GlobalMemoryStatusEx=memory_status)


def legacy_entry(relationship, level=0):
    """One SYSTEM_LOGICAL_PROCESSOR_INFORMATION entry of the one-group query."""
    return struct.pack("<QI4xBBHII4x", 0b11, relationship, level, 8, 64, 32768, 0)


class MachineRecord(unittest.TestCase):
    def describe(self, kernel32):
        registry = types.SimpleNamespace(
            HKEY_LOCAL_MACHINE=0, OpenKey=lambda root, path: path,
            QueryValueEx=lambda key, name: ("  Stand-in CPU 3000  ", 1))
        with mock.patch.dict(sys.modules, {"winreg": registry}), \
                mock.patch("ctypes.WinDLL", create=True, return_value=kernel32), \
                mock.patch.object(sys, "platform", "win32"):
            return description.describe_machine("1.2.3")

    def test_the_record_holds_the_whole_machine_and_group_zero_for_the_hand_offs(self):
        # The tool started in group 1, whose one-group query answers for 20 cores.
        legacy = b"".join([legacy_entry(description.RELATION_PROCESSOR_CORE)] * 20 +
                          [legacy_entry(description.RELATION_CACHE, 3), legacy_entry(description.RELATION_PACKAGE),
                           legacy_entry(description.RELATION_NUMA_NODE)])
        cases = [
            ("the whole of its primary group", FULL40, 0, 80),
            ("narrowed in its primary group", 0xF0, 44, 4),
        ]
        for name, mask, first, available in cases:
            with self.subTest(name):
                described = self.describe(stand_in_kernel32(legacy, TWO_PACKAGES, [1], mask))
                fields = ("processor", "cores", "l3_groups", "packages", "numa_nodes", "hand_off_topology",
                          "first_usable_processor", "logical_processors_available", "memory_bytes")
                self.assertEqual({field: described[field] for field in fields},
                                 {"processor": "Stand-in CPU 3000", "cores": 40, "l3_groups": 2, "packages": 2,
                                  "numa_nodes": 2,
                                  "hand_off_topology": {"cores": 20, "l3_groups": 1, "packages": 1, "numa_nodes": 1},
                                  "first_usable_processor": first, "logical_processors_available": available,
                                  "memory_bytes": 16 * 2**30})

    def test_a_refused_query_leaves_the_topology_unknown(self):
        described = self.describe(stand_in_kernel32(b"", b"", [0], FULL40))
        self.assertEqual((described["cores"], described["hand_off_topology"]["cores"]), (None, None))
        self.assertIsNone(described["first_usable_processor"])


if __name__ == "__main__":
    unittest.main()
