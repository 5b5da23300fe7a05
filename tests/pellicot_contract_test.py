"""Pellicot's output contract: the processor-gate line unless the processor is AMD family
23, then one result line per pair that the machine's topology allows, and exit status 0.

The expectation is derived from the kernel's own topology description, counted as the
measuring tool counts it, the way the logical-processor query reports it (processor 0's
processor group), and the driver's rules."""
import math
import os
import re
import resource
import sys
import unittest

import contract

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner"))
from machine import description as machine  # noqa: E402
from programs.pellicot import GATE_LINE  # noqa: E402


def expected_result_lines():
    # Pellicot's census, like Windows' query, sees processor 0's processor group only.
    return sum(machine.expected_hand_offs(machine.hand_off_topology()))


def is_amd_zen():
    with open("/proc/cpuinfo") as cpuinfo:
        fields = dict(re.findall(r"^(vendor_id|cpu family)\s*:\s*(.*)$", cpuinfo.read().split("\n\n")[0], re.M))
    return fields.get("vendor_id") == "AuthenticAMD" and fields.get("cpu family") == "23"


def check_gate_and_result_lines(test, status, out, err):
    """The gate line unless the processor is AMD family 23, one latency per pair the
    topology has, exit status 0 and nothing on standard error."""
    test.assertEqual(status, 0, err)
    test.assertEqual(err, b"")
    lines = contract.lines(out)
    if not is_amd_zen():
        test.assertEqual(lines[:1], [GATE_LINE])
        lines = lines[1:]
    test.assertEqual(len(lines), expected_result_lines(), lines)
    for line in lines:
        value = float(line)
        test.assertTrue(math.isfinite(value) and value > 0, line)
        # The stream's default format: at most six significant digits, no trailing zeros.
        test.assertEqual(line, format(value, "g"))


class PellicotContract(unittest.TestCase):
    def test_prints_the_gate_line_then_one_latency_per_pair_the_topology_has(self):
        check_gate_and_result_lines(self, *contract.run("ignored", "arguments"))


def thread_stacks_out_of_reach():
    """A pre-exec hook under which a 512 MiB thread stack does not fit the address space."""
    resource.setrlimit(resource.RLIMIT_STACK, (512 << 20, 512 << 20))
    resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))


class PellicotRefused(unittest.TestCase):
    def setUp(self):
        # Asked here, not in a decorator: the program is known only once main has run.
        if contract.is_windows_build():
            self.skipTest("address-space limits would stop Wine itself")

    def test_a_partner_that_cannot_start_ends_the_run_with_a_message(self):
        if expected_result_lines() == 0:
            self.skipTest("this machine's topology has no pair to measure")
        status, out, err = contract.run(preexec_fn=thread_stacks_out_of_reach, timeout=120)
        self.assertIn(b"cannot start the partner thread", err)
        self.assertNotEqual(status, 0)
        self.assertFalse([line for line in contract.lines(out) if line != GATE_LINE], out)


@unittest.skipUnless(hasattr(os, "sched_setaffinity"), "sets the program's affinity")
class PellicotUnderAnAffinity(unittest.TestCase):
    def run_on(self, processors, timeout):
        return contract.run(preexec_fn=lambda: os.sched_setaffinity(0, processors), timeout=timeout)

    def test_one_processor_alone_is_refused_before_measuring(self):
        # Before the two-second calibration: a refusal well inside its time is one made first.
        for processor in sorted({0, max(os.sched_getaffinity(0))}):
            with self.subTest(processor=processor):
                status, out, err = self.run_on({processor}, timeout=60)
                self.assertEqual((status, out), (1, b""), err)
                # Named in the programs' numbering, which keeps Linux's processor 0 as 0.
                self.assertRegex(err, rb"^Pellicot: this process may run on logical processor [0-9]+ alone, ")
                if processor == 0:
                    self.assertIn(b"logical processor 0 alone", err)

    def test_without_processor_0_the_main_thread_runs_unpinned_and_the_lines_are_printed(self):
        others = sorted(os.sched_getaffinity(0) - {0})
        if len(others) < 2 or 0 not in os.sched_getaffinity(0) or expected_result_lines() == 0:
            self.skipTest("needs processor 0, two others and a pair to measure")
        status, out, err = self.run_on(set(others), timeout=600)
        self.assertEqual(status, 0, err)
        pins = contract.lines(err)
        self.assertEqual(pins[0], "Pellicot: the main thread could not be pinned to logical processor 0 (it is "
                                  "not one this process may run on); it runs where the system places it")
        lines = [line for line in contract.lines(out) if line != GATE_LINE]
        self.assertEqual(len(lines), expected_result_lines(), out)
        for line in lines:
            self.assertEqual(line, format(float(line), "g"))


# A short run and its check, which the Windows archive's test makes from the unpacked folder.
SHORT_RUN = ((), check_gate_and_result_lines)


if __name__ == "__main__":
    contract.main()
