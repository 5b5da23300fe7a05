"""The processors that k workers get, over fixture sysfs trees, and Torvane run by the
tool with its affinity restricted to them."""
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import report
import scaling
import suite_measure
from test_machine import fake_sysfs
from test_programs import printing, write_program
from test_suite_measure import pellicot_output_for_this_machine

RUNNER_DIR = os.path.dirname(os.path.abspath(__file__))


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
                self.assertEqual(scaling.processor_order(order, processors, root), expected)

    def test_without_sysfs_the_processors_keep_their_numbers(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        self.assertEqual(scaling.processor_order("spread", {5, 1, 3}, root), [1, 3, 5])

    def test_worker_counts(self):
        for available, counts in [(1, [1]), (2, [1, 2]), (8, [1, 2, 4, 8]),
                                  (15, [1, 2, 4, 8, 15]), (64, [1, 2, 4, 8, 16, 32, 64])]:
            self.assertEqual(scaling.worker_counts(available), counts)


def restricted_to(processors):
    return lambda: os.sched_setaffinity(0, processors)


@unittest.skipUnless(hasattr(os, "sched_setaffinity"), "restricts affinities")
class ScalingRun(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def stand_in(self, name, body):
        return write_program(self.directory, name, body)

    def test_each_worker_count_runs_on_its_processors(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("needs two processors")
        seen = os.path.join(self.directory, "seen")
        # Like Torvane, one worker per processor it may run on: its rates are its
        # worker count, so the table shows how many it had.
        torvane = self.stand_in("Torvane", (
            "allowed = sorted(os.sched_getaffinity(0))\n"
            f"open({seen!r}, 'a').write(repr(allowed) + '\\n')\n"
            "print(len(allowed) * 1000)\nprint(len(allowed) * 100)\n"))
        pellicot = self.stand_in("Pellicot", printing(pellicot_output_for_this_machine().encode()))
        quarnel = self.stand_in("Quarnel", (
            f"sys.path.insert(0, {RUNNER_DIR!r})\nimport programs\n"
            "print(' 8.10'); print(programs.expected_checksum(int(sys.argv[1]), int(sys.argv[2])))"))
        cascane = self.stand_in("Cascane", printing(b"bytes,ns_per_load,pages\n4096,1.50,small\n"))
        saved = os.path.join(self.directory, "run.json")
        # The tool itself may run on two processors: its sweep is one worker, then two.
        completed = subprocess.run(
            [sys.executable, "-B", os.path.join(RUNNER_DIR, "suite_measure.py"), "--scaling",
             "--repeat", "1", "--strides", "4", "--quiet", "--json", saved,
             "--torvane", torvane, "--pellicot", pellicot, "--quarnel", quarnel, "--cascane", cascane],
            preexec_fn=restricted_to(allowed[:2]), capture_output=True, text=True,
            timeout=120, check=False)
        with open(seen, encoding="utf-8") as file:
            affinities = [json.loads(line) for line in file]
        self.assertEqual((completed.returncode, completed.stderr), (0, ""))
        self.assertEqual(len(affinities), 3)
        self.assertEqual(affinities[0], allowed[:2], "the plain run has all the tool's processors")
        self.assertEqual(len(affinities[1]), 1)
        self.assertEqual(affinities[2], allowed[:2])
        self.assertRegex(completed.stdout, r"Write bandwidth, 1 worker\s+MiB/s\s+1000\s")
        self.assertRegex(completed.stdout, r"Write bandwidth, 2 workers\s+MiB/s\s+2000\s")
        self.assertRegex(completed.stdout, r"Read bandwidth, 2 workers\s+MiB/s\s+200\s")
        self.assertIn(f"Processors of each worker count (spread order): 1: {affinities[1][0]}; "
                      f"2: {report.processor_list_text(allowed[:2])}\n", completed.stdout)
        with open(saved, encoding="utf-8") as file:
            result = json.load(file)
        self.assertEqual(result["settings"]["scaling_order"], "spread")
        scaled = {m["key"]: (m["workers"], m["processors"], m["summary"]["median"])
                  for m in result["measurements"] if "workers" in m}
        self.assertEqual(scaled, {"scaling_write_1": (1, affinities[1], 1000),
                                  "scaling_write_2": (2, allowed[:2], 2000),
                                  "scaling_read_1": (1, affinities[1], 100),
                                  "scaling_read_2": (2, allowed[:2], 200)})
        self.assertEqual([run.get("processors") for run in result["runs"]],
                         [None, None, None, None, affinities[1], allowed[:2]])

    def test_not_available_on_windows_and_nothing_runs(self):
        torvane = self.stand_in("Torvane", f"open({self.directory + '/ran'!r}, 'w')")
        stdout, stderr = io.StringIO(), io.StringIO()
        with mock.patch.object(scaling.sys, "platform", "win32"):
            status = suite_measure.main(["--scaling", "--torvane", torvane, "--pellicot", torvane,
                                         "--quarnel", torvane], stdout=stdout, stderr=stderr)
        self.assertEqual((status, stdout.getvalue()), (2, ""))
        self.assertEqual(stderr.getvalue(), "suite_measure: --scaling is not available on "
                                            "Windows: Torvane starts one worker for every "
                                            "processor there, whatever its affinity\n")
        self.assertFalse(os.path.exists(os.path.join(self.directory, "ran")))


if __name__ == "__main__":
    unittest.main()
