"""Tesselot on a made-up Linux machine with SMT and two L3 groups, whose processors the
programs number otherwise than Linux does: each pair's two threads must pin themselves
to the Linux processors that the pair's row names in the programs' numbering, the rows
must carry the L3 groups of that numbering, and --concurrent must measure pairs of
disjoint L3 groups at the same time while the rows keep the schedule's order."""
import os
import sys
import unittest

import contract
import sysfs_fixture
import tesselot_contract_test

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner"))
from machine import description as machine  # noqa: E402

RUN_LIMIT_SECONDS = 300
# Samples long enough (some tenths of a second a pair) that each pair's threads are
# seen pinned while they run.
LONG_PAIRS = ("--samples", "3", "--hand-offs", "1000000", "--quiet")

# Four cores of two threads, thread t of core c being Linux's processor c + 4t, two
# cores to an L3 group. The programs number a core's threads next to each other.
CORES, THREADS, CORES_PER_L3 = 4, 2, 2
LINUX_OF_LOGICAL = [0, 4, 1, 5, 2, 6, 3, 7]
L3_GROUP_OF_LOGICAL = [0, 0, 0, 0, 1, 1, 1, 1]


def processors_of(cpu_list):
    return frozenset(machine.parse_cpu_list(cpu_list))


def pinned_sets(snapshots):
    """The processors of the program's threads pinned to one, as seen at each look;
    each set once, in the order first seen."""
    looks = {}
    for snapshot in snapshots:
        pinned = [processors_of(listed) for listed in snapshot.values()]
        looks[frozenset().union(*(p for p in pinned if len(p) == 1))] = None
    return list(looks)


def linux_processors_of(pairs):
    return frozenset(LINUX_OF_LOGICAL[p] for pair in pairs for p in pair)


class TesselotOnAMadeUpMachine(unittest.TestCase):
    def setUp(self):
        self.tree = sysfs_fixture.tree_folder(self, "tesselot-topology-")
        if not set(LINUX_OF_LOGICAL) <= os.sched_getaffinity(0):
            self.skipTest(f"needs Linux processors 0 to {len(LINUX_OF_LOGICAL) - 1} to pin to")
        sysfs_fixture.linux_numbered_tree(self.tree, cores=CORES, threads=THREADS, cores_per_l3=CORES_PER_L3)

    def run_matrix(self, processors, *options):
        """Runs Tesselot on the fixture over `processors`; checks its rows (every pair in
        schedule order, the fixture's L3 groups, pinned); returns the pinned processors
        of each look at its threads."""
        status, out, err, snapshots = sysfs_fixture.run_watching_threads(
            self.tree, [contract.PROGRAM, "--processors", ",".join(map(str, processors)), *LONG_PAIRS, *options],
            RUN_LIMIT_SECONDS)
        tesselot_contract_test.check_matrix(self, status, out, err, processors=processors)
        self.assertEqual(err, b"")
        for row in contract.lines(out)[1:]:
            # A busy machine may end a row with `,disturbed,S`.
            first, second, first_l3, second_l3, _, _, pinned = row.split(",")[:7]
            self.assertEqual((int(first_l3), int(second_l3), pinned),
                             (L3_GROUP_OF_LOGICAL[int(first)], L3_GROUP_OF_LOGICAL[int(second)], "yes"), row)
        return pinned_sets(snapshots)

    def test_each_pair_runs_on_the_linux_processors_its_row_names(self):
        # Two threads of one core (0, 1), another core of the group (2) and the other
        # group (5); Linux's 0, 4, 1 and 6.
        processors = [0, 1, 2, 5]
        looks = self.run_matrix(processors)
        pairs = [(a, b) for i, a in enumerate(processors) for b in processors[i + 1:]]
        for pair in pairs:
            with self.subTest(pair=pair):
                self.assertIn(linux_processors_of([pair]), looks)
        # One pair at a time, and no thread elsewhere than on one of its two processors.
        strays = [look for look in looks if not any(look <= linux_processors_of([pair]) for pair in pairs)]
        self.assertEqual(strays, [])

    def test_concurrent_pairs_of_disjoint_l3_groups_run_together_and_rows_keep_their_order(self):
        # A pair within each L3 group is measured at the same time; every pair across
        # the groups alone, after both in time but before the second in the rows.
        rounds = [[(0, 1), (4, 5)], [(0, 4)], [(0, 5)], [(1, 4)], [(1, 5)]]
        looks = self.run_matrix([0, 1, 4, 5], "--concurrent")
        self.assertIn(linux_processors_of(rounds[0]), looks)
        strays = [look for look in looks if not any(look <= linux_processors_of(pairs) for pairs in rounds)]
        self.assertEqual(strays, [])


if __name__ == "__main__":
    contract.main()
