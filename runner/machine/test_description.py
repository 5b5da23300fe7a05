"""The topology read from sysfs or from Windows' processor information, and which
hand-offs Pellicot can measure on it."""
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

from fixtures.sysfs import fake_sysfs, numbered_sysfs, write
from machine import description as machine


TOPOLOGY_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                              "linux_topology_cases.txt")


def topology_cases():
    """The made-up machines that the platform layer's tests read too, as dicts named
    by the table's columns."""
    columns = ("name", "online", "cores", "threads", "cores_per_l3", "l3_per_package", "siblings",
               "order", "group", "same", "other")
    with open(TOPOLOGY_CASES, encoding="utf-8") as table:
        rows = [line.split() for line in table if line.strip() and not line.startswith("#")]
    return [dict(zip(columns, row, strict=True)) for row in rows]


class LinuxTopologyCases(unittest.TestCase):
    def test_numbering_group_and_pellicots_pairs_of_every_case(self):
        for case in topology_cases():
            with self.subTest(case=case["name"]):
                root = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, root)
                numbered_sysfs(root, case)
                ordered = machine.programs_order(machine.linux_places(root))
                order = [int(number) for number in case["order"].split(",")]
                self.assertEqual([place.linux_number for place in ordered[:len(order)]], order)
                self.assertEqual(len(machine.first_processor_group(ordered)), int(case["group"]))
                self.assertEqual(machine.expected_hand_offs(machine.hand_off_topology(root)),
                                 (case["same"] != "-", case["other"] != "-"))


class LinuxTopology(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)

    def test_counts_of_distinct_cores_groups_packages_and_nodes(self):
        fake_sysfs(self.root, packages=2, l3_per_package=2, cores_per_l3=3, threads=2,
                   nodes=[set(range(12)), set(range(12, 24)), set()])
        self.assertEqual(machine.linux_topology(self.root),
                         {"cores": 12, "l3_groups": 4, "packages": 2, "numa_nodes": 2})

    def test_offline_processors_and_those_beyond_the_census_do_not_count(self):
        fake_sysfs(self.root, packages=1, l3_per_package=3, cores_per_l3=2, threads=1,
                   online={0, 1, 2, 3})
        self.assertEqual(machine.linux_topology(self.root),
                         {"cores": 4, "l3_groups": 2, "packages": 1, "numa_nodes": 1})
        # Two nodes of 40: the census sees processor 0's, one package of two L3 groups.
        fake_sysfs(self.root, packages=2, l3_per_package=2, cores_per_l3=10, threads=2,
                   nodes=[set(range(40)), set(range(40, 80))])
        self.assertEqual(machine.hand_off_topology(self.root),
                         {"cores": 20, "l3_groups": 2, "packages": 1, "numa_nodes": 1})

    def test_nodes_count_as_pellicots_census_counts_them(self):
        # Without node/ the machine is one node; with it, only nodes that hold a
        # processor count, none at all included.
        fake_sysfs(self.root, packages=1, l3_per_package=1, cores_per_l3=2, threads=1,
                   nodes=[set()])
        self.assertEqual(machine.linux_topology(self.root)["numa_nodes"], 0)
        fake_sysfs(self.root, packages=1, l3_per_package=1, cores_per_l3=2, threads=1,
                   nodes=[set(), {0, 1}, {0}])
        self.assertEqual(machine.linux_topology(self.root)["numa_nodes"], 2)

    def test_an_unreadable_tree_leaves_every_count_unknown(self):
        self.assertEqual(machine.linux_topology(self.root), machine.empty_topology())
        self.assertIsNone(machine.expected_hand_offs(machine.linux_topology(self.root)))

    def test_cpu_lists(self):
        self.assertEqual(machine.parse_cpu_list("0-3,8,10-11\n"), {0, 1, 2, 3, 8, 10, 11})
        self.assertEqual(machine.parse_cpu_list("\n"), set())


class ExpectedHandOffs(unittest.TestCase):
    def test_the_pairs_each_topology_admits(self):
        cases = [
            # cores, L3 groups, packages, NUMA nodes -> (same group, other group)
            ((6, 1, 1, 1), (True, False)),
            ((1, 1, 1, 1), (False, False)),
            ((8, 2, 1, 1), (True, True)),
            ((4, 4, 1, 1), (False, True)),
            ((8, 2, 2, 1), (True, False)),  # as many L3 groups as packages
            ((8, 2, 1, 2), (True, False)),  # as many L3 groups as NUMA nodes
            ((6, 3, 2, 1), (True, False)),  # 3 / 2 truncates to 1
            ((3, 2, 1, 1), (False, True)),  # 3 / 2 cores per group truncates to 1
            ((2, 4, 1, 1), (False, False)),  # more L3 groups than cores: partner 0
            ((8, 0, 1, 1), (False, False)),  # no L3 cache reported
            ((8, 4, 0, 1), (True, False)),
            ((8, 4, 1, 0), (True, False)),
            ((8, None, 1, 1), None),
        ]
        for (cores, l3, packages, nodes), expected in cases:
            with self.subTest(cores=cores, l3=l3, packages=packages, nodes=nodes):
                topology = {"cores": cores, "l3_groups": l3, "packages": packages,
                            "numa_nodes": nodes}
                self.assertEqual(machine.expected_hand_offs(topology), expected)


def fixture_machine(root, files):
    """A Linux machine's files under `root`: two packages of 40 processors, and the
    text of each file of `files` ({path below root: text}; None leaves it out)."""
    case = next(case for case in topology_cases() if case["name"] == "40-cores-of-2-threads-in-two-packages")
    numbered_sysfs(f"{root}/sys/devices/system", case)
    for path, text in files.items():
        if text is not None:
            write(f"{root}/{path}", text)


MACHINE_FILES = {
    "proc/cpuinfo": "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Made-up Xeon 9999  \n\n"
                    "processor\t: 1\nmodel name\t: Made-up Xeon 9999\n",
    "proc/meminfo": "MemTotal:       16318460 kB\nMemFree:         1000000 kB",
    "etc/os-release": 'NAME="Debian GNU/Linux"\nPRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nID=debian',
    "sys/kernel/mm/transparent_hugepage/enabled": "always [madvise] never",
}


class LinuxDescription(unittest.TestCase):
    def test_each_field_as_the_machines_files_give_it(self):
        cases = [
            # (files changed from MACHINE_FILES, the fields expected)
            ({}, {"processor": "Made-up Xeon 9999", "memory_bytes": 16318460 * 1024,
                  "os": "Debian GNU/Linux 13 (trixie)", "transparent_huge_pages": "madvise"}),
            ({"etc/os-release": "PRETTY_NAME=Arch Linux\nID=arch",
              "sys/kernel/mm/transparent_hugepage/enabled": "[always] madvise never"},
             {"os": "Arch Linux", "transparent_huge_pages": "always"}),
            # A processor that names no model, and memory in no unit the kernel uses.
            ({"proc/cpuinfo": "processor\t: 0\nBogoMIPS\t: 50.00\n", "proc/meminfo": "MemTotal: 16"},
             {"processor": None, "memory_bytes": None}),
            # Unreadable files: unknown, not guessed.
            ({path: None for path in MACHINE_FILES},
             {"processor": None, "memory_bytes": None, "os": "Linux", "transparent_huge_pages": None}),
        ]
        for changed, expected in cases:
            with self.subTest(changed=sorted(changed)):
                root = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, root)
                fixture_machine(root, {**MACHINE_FILES, **changed})
                described = machine.describe_linux(root)
                self.assertEqual({field: described[field] for field in expected}, expected)
                self.assertEqual(described["topology"],
                                 {"cores": 40, "l3_groups": 8, "packages": 2, "numa_nodes": 2})
                # Pellicot's census sees the first package's node alone.
                self.assertEqual(described["hand_off_topology"],
                                 {"cores": 20, "l3_groups": 4, "packages": 1, "numa_nodes": 1})

    @unittest.skipUnless(sys.platform.startswith("linux"), "the record of a Linux machine")
    def test_the_record_carries_both_topologies_and_the_processors_available(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        fixture_machine(root, MACHINE_FILES)
        own_description = machine.describe_linux
        # Confined to one processor of this machine: that is all the programs may use.
        allowed = os.sched_getaffinity(0)
        self.addCleanup(os.sched_setaffinity, 0, allowed)
        os.sched_setaffinity(0, {min(allowed)})
        with mock.patch.object(machine, "describe_linux", lambda: own_description(root)):
            described = machine.describe_machine("1.2.3")
        self.assertEqual((described["cores"], described["hand_off_topology"]["cores"]), (40, 20))
        self.assertEqual((described["processor"], described["memory_bytes"]), ("Made-up Xeon 9999", 16318460 * 1024))
        self.assertEqual(described["logical_processors_available"], 1)
        self.assertEqual(described["suite_version"], "1.2.3")


if __name__ == "__main__":
    unittest.main()
