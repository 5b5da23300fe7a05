"""Tesselot's output contract: a CSV header line, then one row per unordered pair of the
processors asked for, every line with the platform's line end, exit status 0; and any
bad argument refused with exit status 2, a message on standard error and nothing on
standard output."""
import os
import re
import signal
import subprocess
import time
import unittest

import contract

HEADER, ROW = contract.declared_csv("Tesselot")
# Under --home-node: a column more, before the disturbed end.
HOME_NODE_END = contract.declared("Tesselot")["output"]["home_node_end"]
HOME_NODE_HEADER = HEADER + HOME_NODE_END["csv_header"]
HOME_NODE_ROW = re.compile(ROW.pattern.removesuffix(contract.DISTURBED) + HOME_NODE_END["csv_row"] + contract.DISTURBED)


def check_matrix(test, status, out, err, processors=None, home_node=False):
    """A whole matrix: every unordered pair once, lower processor first; when
    `processors` is not given, of processors 0 to n - 1 for some n. With `home_node`,
    every row says its counter page lay on the node asked for."""
    test.assertEqual(status, 0, err)
    header, *rows = contract.lines(out)
    test.assertEqual(header, HOME_NODE_HEADER if home_node else HEADER)
    pairs = []
    for row in rows:
        fields = (HOME_NODE_ROW if home_node else ROW).fullmatch(row)
        test.assertIsNotNone(fields, row)
        first, second, first_l3, second_l3 = map(int, fields.groups()[:4])
        median, minimum, p90, p99 = (float(fields[index]) for index in (5, 6, 8, 9))
        test.assertTrue(0 < minimum <= median <= p90 <= p99, row)
        if home_node:
            test.assertEqual(fields[10], "1.000", row)
        pairs.append((first, second))
    if processors is None:
        processors = sorted({p for pair in pairs for p in pair})
        test.assertEqual(processors, list(range(len(processors))))
    test.assertEqual(pairs, [(a, b) for i, a in enumerate(processors) for b in processors[i + 1:]])


class TesselotContract(unittest.TestCase):
    def test_a_row_for_every_pair_of_every_processor(self):
        status, out, err = contract.run("--quiet")
        check_matrix(self, status, out, err)
        self.assertEqual(err, b"")

    def test_a_pair_sharing_a_processor_with_another_program_is_marked_disturbed(self):
        if contract.is_windows_build():
            self.skipTest("Wine keeps no count of a thread's run time")
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("needs two processors")
        first, second = allowed[-2], allowed[-1]
        # Samples of a million hand-offs last longer than the scheduler's turns: none can
        # fall in a turn of the partner's alone.
        with contract.spinning_on(second):
            status, out, err = contract.run("--processors", f"{first},{second}", "--hand-offs", "1000000",
                                            "--samples", "2", "--quiet")
        check_matrix(self, status, out, err, processors=[first, second])
        self.assertEqual(err, b"")
        row = contract.lines(out)[1]
        share = ROW.fullmatch(row)[10]
        self.assertIsNotNone(share, f"{row}: half the partner's time went to another program")
        self.assertLess(float(share), 0.8, row)

    def test_a_subset_with_progress_on_standard_error(self):
        status, out, err = contract.run("--processors", "1,0", "--samples", "3", "--hand-offs", "10")
        check_matrix(self, status, out, err, processors=[0, 1])
        self.assertIn(b"1 of 1 pairs", err)

    def test_keeps_to_the_processors_the_process_may_run_on(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 3:
            self.skipTest("needs three processors to leave one out")
        confined = allowed[:2]
        short = ("--quiet", "--samples", "3", "--hand-offs", "10")
        status, out, err = contract.run(*short, preexec_fn=lambda: os.sched_setaffinity(0, confined))
        self.assertEqual(status, 0, err)
        header, *rows = contract.lines(out)
        self.assertEqual(len(rows), 1, rows)
        first, second, _, _, _, _, pinned = rows[0].split(",")[:7]  # past it a disturbed end
        self.assertEqual(pinned, "yes", rows)
        elsewhere = min({0, 1, 2} - {int(first), int(second)})
        status, out, err = contract.run("--processors", f"{first},{elsewhere}", *short,
                                        preexec_fn=lambda: os.sched_setaffinity(0, confined))
        self.assertEqual((status, out), (2, b""))
        # Past the highest processor it may use, or a gap below it: refused either way.
        self.assertRegex(err, rf"logical processor {elsewhere} is not one this process may run on|"
                              rf"logical processors 0 to \d+, not {first},{elsewhere}\r?\n".encode())

    def test_one_pair_out_of_time_exits_1_and_keeps_the_other_rows(self):
        # Known only once the program is named, after the class is made.
        if contract.is_windows_build():
            self.skipTest("stops the program with SIGSTOP")
        if len(os.sched_getaffinity(0)) < 3:
            self.skipTest("needs three processors for three pairs")
        # A pair's time limit (5 s and 10 us a hand-off) runs on while the whole program
        # is stopped: the pair stopped in the middle is past it when the program goes on,
        # and the pairs after it get limits of their own. A pair takes some 40 to 150 ms
        # here; where the stop missed every pair, the run is taken again.
        hand_offs, samples = 200_000, 3
        limit_seconds = 5 + (samples + 1) * hand_offs * 10e-6
        for _ in range(3):
            status, out, err = self.run_stopped_once(hand_offs, samples, limit_seconds + 1)
            if b"ran out of time" in err or status != 0:
                break
        self.assertEqual(status, 1, err)
        self.assertIn(b"Tesselot: 1 of 3 pairs ran out of time and have no times in their rows", err)
        header, *rows = contract.lines(out)
        self.assertEqual(header, HEADER)
        self.assertEqual([tuple(row.split(",")[:2]) for row in rows], [("0", "1"), ("0", "2"), ("1", "2")])
        timed = [row for row in rows if ROW.fullmatch(row)]
        empty = [row for row in rows if re.fullmatch(r"[0-9]+,[0-9]+,-?[0-9]+,-?[0-9]+,,,(yes|no),,", row)]
        self.assertEqual((len(timed), len(empty)), (2, 1), rows)

    def run_stopped_once(self, hand_offs, samples, stop_seconds):
        """Runs a matrix of processors 0, 1 and 2 and stops the program as soon as the
        threads of a pair are running; returns (status, stdout, stderr)."""
        process = subprocess.Popen([contract.PROGRAM, "--processors", "0,1,2", "--samples", str(samples),
                                    "--hand-offs", str(hand_offs), "--quiet"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            header = process.stdout.readline()
            tasks = f"/proc/{process.pid}/task"
            deadline = time.monotonic() + 60
            while len(os.listdir(tasks)) < 2 and process.poll() is None and time.monotonic() < deadline:
                pass
            os.kill(process.pid, signal.SIGSTOP)
            time.sleep(stop_seconds)
            os.kill(process.pid, signal.SIGCONT)
            out, err = process.communicate(timeout=600)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        return process.returncode, header + out, err

    def test_counters_homed_on_a_node_of_the_machine_and_on_none_it_lacks(self):
        allowed = sorted(os.sched_getaffinity(0))[:3]
        status, out, err = contract.run("--processors", ",".join(map(str, allowed)), "--samples", "3",
                                        "--hand-offs", "10", "--home-node", "0", "--quiet")
        check_matrix(self, status, out, err, processors=allowed, home_node=True)
        self.assertEqual(err, b"")
        # Far past the nodes of any machine this runs on.
        status, out, err = contract.run("--home-node", "65536", timeout=60)
        self.assertEqual((status, out), (contract.exit_status(2), b""), err)
        self.assertIn(b"Tesselot: NUMA node 65536 is not a node of this machine with memory", err)

    def test_a_bad_argument_is_refused_before_anything_is_measured(self):
        # Values past any machine's processors, and a list of 16,000 such ranges, are
        # refused before anything is expanded: within the time limit, not after a hang.
        # A Windows command line holds at most 32,767 characters.
        huge_list = ",".join(["0-65535"] * (3500 if contract.is_windows_build() else 16000))
        cases = [["--bogus"], ["--samples"], ["--samples", "x"], ["--samples", "0"], ["--hand-offs", "-5"],
                 ["--processors", "3-1"], ["--processors", "0"], ["--processors", "0,0"],
                 ["--processors", "0,65535"], ["--processors", "2147483647"], ["--processors", "0-2147483647"],
                 ["--processors", huge_list], ["--home-node"], ["--home-node", "-1"], ["--home-node", "x"]]
        for arguments in cases:
            with self.subTest(arguments=[argument[:40] for argument in arguments]):
                status, out, err = contract.run(*arguments, timeout=60)
                self.assertEqual(status, contract.exit_status(2), err[:2000])
                self.assertEqual(out, b"")
                self.assertRegex(err, rb"^Tesselot: ")


# A short run and its check, which the Windows archive's test makes from the unpacked folder.
SHORT_RUN = (("--quiet",), check_matrix)


if __name__ == "__main__":
    contract.main()
