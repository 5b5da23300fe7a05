"""Torvane's output read by its contract, and Torvane run by the tool with its
affinity restricted to each worker count's processors."""
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import suite_measure
from fixtures.stand_ins import printing, write_program
from fixtures.whole_run import RAVELIN_OUTPUT, pellicot_output_for_this_machine
from programs import torvane
from report.text import processor_list_text

RUNNER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LF, CRLF = b"\n", b"\r\n"


class TorvaneOutput(unittest.TestCase):
    def test_good_outputs(self):
        cases = [
            (b"38641\n40000\n", LF, [(38641, False), (40000, False)]),
            (b"38641 FAILED\n40000\n", LF, [(38641, True), (40000, False)]),
            (b"1\n7 FAILED\n", LF, [(1, False), (7, True)]),
            (b"38641\r\n40000 FAILED\r\n", CRLF, [(38641, False), (40000, True)]),
        ]
        for output, end, expected in cases:
            with self.subTest(output=output):
                self.assertEqual(torvane.parse_torvane(output, end), expected)

    def test_bad_outputs(self):
        cases = [
            (b"38641\n", LF, "printed 1 lines where 2"),
            (b"38641\n40000\n1\n", LF, "printed 3 lines where 2"),
            (b"", LF, "printed 0 lines"),
            (b"38641\n40000", LF, "does not end with a line end"),
            (b"38641\r\n40000\r\n", LF, "stray line-end"),
            (b"38641\n40000\n", CRLF, "does not end with a line end"),
            (b"038641\n40000\n", LF, "Write line '038641'"),
            (b"38641 failed\n40000\n", LF, "Write line"),
            (b"38641\n40000  FAILED\n", LF, "Read line"),
            (b"38641\n-4\n", LF, "Read line"),
            (b" 38641\n40000\n", LF, "Write line"),
            (b"38641\n4\xc30000\n", LF, "not plain ASCII"),
            (b"0\n40000\n", LF, "Write rate is 0 MiB/s"),
            (b"38641\n0 FAILED\n", LF, "Read rate is 0 MiB/s"),
            (b"9" * 401 + b"\n40000\n", LF, "Write rate 9999.* has 401 characters"),
            (b"38641\n2000000000000000\n", LF, "Read rate '2000000000000000' is beyond 1e\\+15"),
        ]
        for output, end, message in cases:
            with self.subTest(output=output, end=end):
                with self.assertRaisesRegex(ValueError, message):
                    torvane.parse_torvane(output, end)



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
            f"sys.path.insert(0, {RUNNER_DIR!r})\nfrom programs import quarnel\n"
            "print(' 8.10'); print(quarnel.expected_checksum(int(sys.argv[1]), int(sys.argv[2])))"))
        cascane = self.stand_in("Cascane", printing(b"bytes,ns_per_load,pages\n4096,1.50,small\n"))
        ravelin = self.stand_in("Ravelin", printing(RAVELIN_OUTPUT.encode()))
        saved = os.path.join(self.directory, "run.json")
        # The tool itself may run on two processors: its sweep is one worker, then two.
        completed = subprocess.run(
            [sys.executable, "-B", os.path.join(RUNNER_DIR, "suite_measure.py"), "--scaling",
             "--repeat", "1", "--strides", "4", "--quiet", "--json", saved, "--no-save",
             "--torvane", torvane, "--pellicot", pellicot, "--quarnel", quarnel, "--cascane", cascane,
             "--ravelin", ravelin],
            preexec_fn=restricted_to(allowed[:2]), capture_output=True, text=True,
            timeout=120, check=False)
        with open(seen, encoding="utf-8") as file:
            affinities = [json.loads(line) for line in file]
        self.assertEqual((completed.returncode, completed.stderr), (0, f"Saved the run in {saved}.\n"))
        self.assertEqual(len(affinities), 3)
        self.assertEqual(affinities[0], allowed[:2], "the plain run has all the tool's processors")
        # Whatever the topology, the lower of two processors comes first in either order.
        self.assertEqual(affinities[1], allowed[:1])
        self.assertEqual(affinities[2], allowed[:2])
        self.assertRegex(completed.stdout, r"Write bandwidth, 1 worker\s+MiB/s\s+1000\s")
        self.assertRegex(completed.stdout, r"Write bandwidth, 2 workers\s+MiB/s\s+2000\s")
        self.assertRegex(completed.stdout, r"Read bandwidth, 2 workers\s+MiB/s\s+200\s")
        self.assertIn(f"Processors of each worker count (spread order): 1: {allowed[0]}; "
                      f"2: {processor_list_text(allowed[:2])}\n", completed.stdout)
        with open(saved, encoding="utf-8") as file:
            result = json.load(file)
        self.assertEqual(result["settings"]["scaling_order"], "spread")
        scaled = {m["key"]: (m["workers"], m["processors"], m["summary"]["median"])
                  for m in result["measurements"] if "workers" in m}
        self.assertEqual(scaled, {"scaling_write_1": (1, allowed[:1], 1000),
                                  "scaling_write_2": (2, allowed[:2], 2000),
                                  "scaling_read_1": (1, allowed[:1], 100),
                                  "scaling_read_2": (2, allowed[:2], 200)})
        self.assertEqual([run.get("processors") for run in result["runs"]],
                         [None] * 5 + [allowed[:1], allowed[:2], None])

    def test_not_available_on_windows_and_nothing_runs(self):
        torvane = self.stand_in("Torvane", f"open({self.directory + '/ran'!r}, 'w')")
        stdout, stderr = io.StringIO(), io.StringIO()
        with mock.patch.object(sys, "platform", "win32"):
            status = suite_measure.main(["--scaling", "--torvane", torvane, "--pellicot", torvane,
                                         "--quarnel", torvane], stdout=stdout, stderr=stderr)
        self.assertEqual((status, stdout.getvalue()), (2, ""))
        self.assertEqual(stderr.getvalue(), "suite_measure: --scaling is not available on "
                                            "Windows: Torvane starts one worker for every "
                                            "processor there, whatever its affinity\n")
        self.assertFalse(os.path.exists(os.path.join(self.directory, "ran")))


if __name__ == "__main__":
    unittest.main()
