"""Pellicot on made-up Linux machines. A fixture sysfs tree bound over
/sys/devices/system/cpu and /sys/devices/system/node in a private mount namespace makes
the real program take its census of a machine that this one is not; the processors its
partner threads pin themselves to are read from /proc while they run.

Each partner must land on the Linux processor that its line is named for; where this
machine lacks that processor, the partner plays from the processors the process started
on, the line is printed all the same and standard error names the pin that failed. The
measuring tool must name the lines as Pellicot measured them."""
import os
import sys
import unittest

import contract
import sysfs_fixture

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner"))
from machine import description as machine  # noqa: E402
from programs.pellicot import GATE_LINE  # noqa: E402

# The limit is there to catch a run that never ends, not a slow one: a partner left on
# the start processors may share processor 0 with the main side on a busy machine. Room
# for both of Pellicot's runs of 100 million hand-offs at 3 us a hand-off (about forty
# times a hand-off on an idle machine, near what one takes beside other programs pinned
# to processor 0) and its calibration.
RUN_LIMIT_SECONDS = 2 * 100_000_000 * 3e-6 + 30


def run_on_tree(tree):
    """Runs Pellicot on the fixture machine; returns (status, stdout, stderr, the last
    processor list seen for each partner thread, in the order they appeared)."""
    status, out, err, snapshots = sysfs_fixture.run_watching_threads(tree, [contract.PROGRAM], RUN_LIMIT_SECONDS,
                                                                     poll_seconds=0.05)
    # Any thread but the main one is a partner, and the last list it shows is the one it
    # pinned itself to. By the order they were first seen: thread ids wrap around at the
    # kernel's pid_max on a busy machine, so they need not rise.
    partners = {}
    for snapshot in snapshots:
        for tid in sorted(snapshot):
            partners[tid] = snapshot[tid]
    return status, out, err, list(partners.values())


class PellicotOnMadeUpMachines(unittest.TestCase):
    def setUp(self):
        self.tree = sysfs_fixture.tree_folder(self, "pellicot-topology-")

    def check_run(self, expected_linux_partners):
        """Runs Pellicot on self.tree and checks that partner i was pinned to Linux
        processor expected_linux_partners[i]."""
        missing = set(expected_linux_partners) - os.sched_getaffinity(0)
        if missing:
            self.skipTest(f"this machine lacks processors {sorted(missing)}")
        status, out, err, partners = run_on_tree(self.tree)
        self.assertEqual((status, err), (0, b""), out)
        lines = contract.lines(out)
        if lines[:1] == [GATE_LINE]:
            lines = lines[1:]
        self.assertEqual(len(lines), len(expected_linux_partners), lines)
        self.assertEqual(partners, [str(p) for p in expected_linux_partners])

        same, other = machine.expected_hand_offs(machine.hand_off_topology(self.tree))
        self.assertEqual(int(same) + int(other), len(lines))
        return same, other

    def test_siblings_a_core_count_apart_pin_each_partner_where_its_line_says(self):
        # Core c is processors c and c + 4; L3 groups hold cores 0-1 and 2-3. Another core
        # of processor 0's group is Linux's 1, the next group starts at Linux's 2; Linux's
        # 2 and 4 (4 being processor 0's own sibling) are what the arithmetic alone names.
        sysfs_fixture.linux_numbered_tree(self.tree, cores=4, threads=2, cores_per_l3=2)
        self.assertEqual(self.check_run([1, 2]), (True, True))

    def test_48_cores_of_2_threads_pin_each_partner_in_processor_0s_group(self):
        # One node of 96: processor 0's group holds cores 0-23 with both threads (Linux's
        # 0-23 and 48-71), three L3 groups of 8 cores. Another core of its group is
        # Linux's 1, the next group starts at Linux's 8; stopping at Linux's 63 names 48
        # (processor 0's own sibling) and 4.
        sysfs_fixture.linux_numbered_tree(self.tree, cores=48, threads=2, cores_per_l3=8)
        self.assertEqual(self.check_run([1, 8]), (True, True))

    def test_a_partner_beyond_this_machine_runs_unpinned_and_its_line_is_printed(self):
        # 40 one-thread cores in two L3 groups: the next group's partner is processor 20,
        # which this process may not run on. Its partner plays from the processors the
        # process started on, and both lines are printed.
        start = os.sched_getaffinity(0)
        if 20 in start or 1 not in start:
            self.skipTest("needs processor 1 and no processor 20")
        sysfs_fixture.linux_numbered_tree(self.tree, cores=40, threads=1, cores_per_l3=20)
        status, out, err, partners = run_on_tree(self.tree)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, b"Pellicot: the partner of result line 2 could not be pinned to logical processor "
                              b"20 (it is not one this process may run on); it ran where the system placed it\n")
        lines = [line for line in contract.lines(out) if line != GATE_LINE]
        self.assertEqual(len(lines), 2, out)
        self.assertEqual(partners, ["1", sysfs_fixture.allowed_list(sysfs_fixture.read_status("/proc/self/status"))])

if __name__ == "__main__":
    contract.main()
