"""The processors that k workers get, over fixture sysfs trees."""
import shutil
import tempfile
import unittest
from unittest import mock

from machine import placement
from fixtures.sysfs import fake_sysfs


class ProcessorOrder(unittest.TestCase):
    def test_orders_over_topologies(self):
        # fake_sysfs numbers processors thread by thread, core by core, L3 group by group.
        cases = [
            # (packages, L3 groups per package, cores per group, threads per core,
            #  processors the tool may run on, order, expected order)
            (1, 1, 4, 1, None, "spread", [0, 1, 2, 3]),
            (1, 1, 4, 1, None, "packed", [0, 1, 2, 3]),
            # Several L3 groups: spread alternates the groups, packed fills each in turn.
            (1, 3, 2, 1, None, "spread", [0, 2, 4, 1, 3, 5]),
            (1, 3, 2, 1, None, "packed", [0, 1, 2, 3, 4, 5]),
            # Two packages come before the second group of the first.
            (2, 2, 2, 1, None, "spread", [0, 4, 2, 6, 1, 5, 3, 7]),
            (2, 2, 2, 1, None, "packed", [0, 1, 2, 3, 4, 5, 6, 7]),
            # SMT siblings come last in spread, after their group's cores in packed.
            (1, 2, 2, 2, None, "spread", [0, 4, 2, 6, 1, 5, 3, 7]),
            (1, 2, 2, 2, None, "packed", [0, 2, 1, 3, 4, 6, 5, 7]),
            # Only the processors the tool may run on; a lone sibling counts as a core.
            (1, 2, 2, 2, {1, 2, 3, 6}, "spread", [1, 6, 2, 3]),
            (1, 2, 2, 2, {1, 2, 3, 6}, "packed", [1, 2, 3, 6]),
        ]
        for packages, groups, cores, threads, allowed, order, expected in cases:
            with self.subTest(packages=packages, groups=groups, cores=cores, threads=threads,
                              allowed=allowed, order=order):
                root = tempfile.mkdtemp()
                self.addCleanup(shutil.rmtree, root)
                fake_sysfs(root, packages, groups, cores, threads)
                processors = set(range(len(expected))) if allowed is None else allowed
                self.assertEqual(placement.processor_order(order, processors, root), expected)

    def test_without_sysfs_the_processors_keep_their_numbers(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        self.assertEqual(placement.processor_order("spread", {5, 1, 3}, root), [1, 3, 5])

    def test_worker_counts(self):
        for available, counts in [(1, [1]), (2, [1, 2]), (8, [1, 2, 4, 8]),
                                  (15, [1, 2, 4, 8, 15]), (64, [1, 2, 4, 8, 16, 32, 64])]:
            self.assertEqual(placement.worker_counts(available), counts)


class Sweep(unittest.TestCase):
    def test_each_worker_count_takes_the_first_processors_of_its_order(self):
        # Three L3 groups of two cores of two threads: processors 4g to 4g + 3 are
        # group g, 2c and 2c + 1 the threads of core c.
        cases = [
            # (processors the tool may run on, order, {workers: their processors})
            (range(12), "spread", {1: [0], 2: [0, 4], 4: [0, 2, 4, 8],
                                   8: [0, 1, 2, 4, 5, 6, 8, 10], 12: list(range(12))}),
            (range(12), "packed", {1: [0], 2: [0, 2], 4: [0, 1, 2, 3],
                                   8: list(range(8)), 12: list(range(12))}),
            (range(4, 12), "spread", {1: [4], 2: [4, 8], 4: [4, 6, 8, 10],
                                      8: list(range(4, 12))}),
        ]
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        fake_sysfs(root, packages=1, l3_per_package=3, cores_per_l3=2, threads=2)
        for allowed, order, expected in cases:
            with self.subTest(allowed=allowed, order=order), \
                    mock.patch.object(placement.os, "sched_getaffinity", create=True,
                                      return_value=set(allowed)):
                self.assertEqual(dict(placement.sweep(order, root)), expected)


if __name__ == "__main__":
    unittest.main()
