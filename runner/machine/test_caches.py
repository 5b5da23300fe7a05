"""The cache sizes of made-up machines, from sysfs trees and from the entries Windows
gives."""
import os
import shutil
import struct
import tempfile
import unittest

from machine import caches as machine_caches

KIB, MIB = 1 << 10, 1 << 20


class CacheSizes(unittest.TestCase):
    def sysfs(self, caches):
        """A made-up sysfs tree of processor 0: (level, type, size text) per index."""
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        for index, fields in enumerate(caches):
            folder = os.path.join(root, "cpu", "cpu0", "cache", f"index{index}")
            os.makedirs(folder)
            for name, text in zip(("level", "type", "size"), fields):
                with open(os.path.join(folder, name), "w", encoding="ascii") as file:
                    file.write(text + "\n")
        return root

    def test_linux_sizes_of_each_level_from_sysfs(self):
        cases = [
            # A server core: L1 data and instruction, a private L2, one large L3 group.
            ([("1", "Data", "48K"), ("1", "Instruction", "32K"), ("2", "Unified", "2048K"),
              ("3", "Unified", "300M")], {"l1d": 48 * KIB, "l2": 2 * MIB, "l3": 300 * MIB}),
            # A chiplet's L3 group of 32 MiB.
            ([("1", "Data", "32K"), ("1", "Instruction", "32K"), ("2", "Unified", "512K"),
              ("3", "Unified", "32768K")], {"l1d": 32 * KIB, "l2": 512 * KIB, "l3": 32 * MIB}),
            # No L3, and a size sysfs cannot be read for.
            ([("1", "Data", "64K"), ("2", "Unified", "")], {"l1d": 64 * KIB}),
            ([], {}),
        ]
        for caches, expected in cases:
            with self.subTest(caches=caches):
                self.assertEqual(machine_caches.linux_cache_sizes(0, self.sysfs(caches) ), expected)

    def test_windows_sizes_of_the_caches_holding_processor_0(self):
        def entry(mask, relationship, level=0, size=0, kind=0):
            return struct.pack("<QI4xBBHII4x", mask, relationship, level, 8, 64, size, kind)
        information = b"".join([
            entry(0x3, 0),  # a core
            entry(0x3, 2, 1, 48 * KIB, machine_caches.CACHE_DATA),
            entry(0x3, 2, 1, 32 * KIB, 1),  # instruction
            entry(0xC, 2, 1, 64 * KIB, machine_caches.CACHE_DATA),  # another core's
            entry(0x3, 2, 2, 2 * MIB, machine_caches.CACHE_UNIFIED),
            entry(0xF0, 2, 3, 16 * MIB, machine_caches.CACHE_UNIFIED),  # another group's
            entry(0x0F, 2, 3, 32 * MIB, machine_caches.CACHE_UNIFIED),
        ])
        self.assertEqual(machine_caches.windows_cache_sizes(information, 0),
                         {"l1d": 48 * KIB, "l2": 2 * MIB, "l3": 32 * MIB})


if __name__ == "__main__":
    unittest.main()
