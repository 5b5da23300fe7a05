"""The programs' numbering against Linux's on made-up machines where the two differ: what
the tool hands each program, the processors it says each pins to, and the Linux
processors the watcher reads for them, before measuring and while each program runs."""
import contextlib
import os
import shutil
import tempfile
import types
import unittest
from unittest import mock

from machine import numbering
from fixtures.sysfs import numbered_sysfs
from programs import ballast, cascane, ravelin, tesselot
from programs.program import Program, Step
from results import measurements
from running import measuring, processes, watching

# One package of four two-thread cores, Linux's second threads a core count after the
# first: the programs' 0, 1, 2, 3 ... are Linux's 0, 4, 1, 5 ...
SMT = {"online": "0-7", "cores": "4", "threads": "2", "cores_per_l3": "4", "l3_per_package": "1",
       "siblings": "apart"}
# Two nodes, Linux's 2, 3 and 5 offline: the programs' 0-4 are Linux's 0, 1, 4, 6, 7.
OFFLINE = {"online": "0-1,4,6-7", "cores": "8", "threads": "1", "cores_per_l3": "2", "l3_per_package": "2",
           "siblings": "apart"}


@contextlib.contextmanager
def on_machine(case, affinity):
    """The tool on a made-up Linux machine, allowed the Linux processors `affinity`."""
    root = tempfile.mkdtemp()
    try:
        numbered_sysfs(root, case)
        with mock.patch.object(numbering, "ON_LINUX", True), \
                mock.patch.object(numbering, "SYSTEM_ROOT", root), \
                mock.patch.object(os, "sched_getaffinity", return_value=set(affinity), create=True):
            yield {"first_usable_processor": min(affinity)}
    finally:
        shutil.rmtree(root)


def value_after(arguments, flag):
    return int(arguments[arguments.index(flag) + 1])


class Numbering(unittest.TestCase):
    def test_each_way_and_the_processors_the_programs_may_use(self):
        # (machine, affinity, {programs' number: Linux's}, the programs' usable, first usable)
        cases = [
            (SMT, range(8), {1: 4, 2: 1, 7: 7}, list(range(8)), 0),
            (SMT, {1, 5}, {2: 1, 3: 5}, [2, 3], 2),
            # taskset -c 4-7 on the machine with processors offline.
            (OFFLINE, {4, 6, 7}, {2: 4, 3: 6, 4: 7}, [2, 3, 4], 2),
        ]
        for case, affinity, linux, usable, first in cases:
            with self.subTest(online=case["online"], affinity=affinity), on_machine(case, affinity) as machine:
                self.assertEqual(numbering.linux_numbers(linux), linux)
                self.assertEqual(numbering.programs_numbers(linux.values()),
                                 {value: key for key, value in linux.items()})
                self.assertEqual(numbering.usable_processors(), usable)
                self.assertEqual(numbering.first_usable(machine), first)

    def test_without_a_readable_tree_the_numbers_are_the_same(self):
        with mock.patch.object(numbering, "ON_LINUX", True), \
                mock.patch.object(numbering, "SYSTEM_ROOT", "/nonexistent"):
            self.assertEqual(numbering.linux_numbers([3, 9]), {3: 3, 9: 9})
            self.assertEqual(numbering.programs_numbers([3, 9]), {3: 3, 9: 9})
        with mock.patch.object(numbering, "ON_LINUX", False):
            self.assertEqual(numbering.programs_numbers([3]), {3: 3})


class WhatTheProgramsAreGiven(unittest.TestCase):
    """The single-thread programs run on the first usable processor as the programs
    number it, and every program's pinned processors are in that numbering."""

    def test_the_processor_each_program_is_handed_and_pins_to(self):
        options = types.SimpleNamespace(pages="small", traffic="read", mixes=False, home_node=None)
        for case, affinity, first, usable in ((SMT, {1, 5}, 2, [2, 3]), (OFFLINE, {4, 6, 7}, 2, [2, 3, 4])):
            with self.subTest(online=case["online"], affinity=affinity), on_machine(case, affinity) as machine:
                state = cascane.PROGRAM.start(options, machine)
                # The record keeps Linux's number, whose caches are read.
                self.assertEqual(state["processor"], min(affinity))
                for step in cascane.PROGRAM.steps(state):
                    self.assertEqual(value_after(step.arguments, "--processor"), first)
                    self.assertEqual(cascane.PROGRAM.pinned(state, step), [first])
                state = ballast.PROGRAM.start(options, machine)
                step, = ballast.PROGRAM.steps(state)
                self.assertEqual(value_after(step.arguments, "--latency-processor"), first)
                for program in (ballast.PROGRAM, ravelin.PROGRAM, tesselot.PROGRAM):
                    state = program.start(options, machine)
                    for step in program.steps(state):
                        self.assertEqual(program.pinned(state, step), usable, program.name)


# Other work by Linux's numbers: a spinner on each of Linux's 2 and 3, which the tool may
# not use on SMT under the affinity {1, 5}, and which are the programs' numbers of the
# processors it may use.
SPINNERS_OUTSIDE = {0: 0.0, 1: 0.0, 2: 1.0, 3: 1.0, 4: 0.0, 5: 0.0, 6: 0.0, 7: 0.0}
# A spinner on Linux's 5, the programs' 3, which the tool may use.
SPINNER_INSIDE = {**SPINNERS_OUTSIDE, 2: 0.0, 3: 0.0, 5: 1.0}


def stand_in_watch(shares):
    """watching.Watch over stand-in readings: `shares` of other work by Linux's number."""
    class StandInWatch:
        def __init__(self, processors):
            self.shares = {processor: shares[processor] for processor in processors}
            self.host = set()

        def start(self, process):
            return lambda: self.shares
    return StandInWatch


def gauge_plan():
    """A stand-in program with a thread on every processor the tool may use."""
    def take(run, step, state, row, warnings):
        measurements.record(row(measurements.new_measurement, "gauge", "Gauge", "ns", "lower"), value=1.0)

    gauge = Program(name="Gauge", build_folder="gauge", timeout_seconds=10, output_limit_bytes=100,
                    steps=lambda state: [Step([])], step_text=lambda step: "Gauge",
                    pinned=lambda state, step: numbering.usable_processors(), take=take)
    return measuring.Plan([(gauge, None)], 1)


def run_gauge(program, path, arguments, timeout, output_limit=None, processors=None, on_start=None):
    return processes.ProgramRun(program, path, arguments, 0, b"", b"", 1.0)


class WhatTheWatcherReads(unittest.TestCase):
    """A spinner on a processor the tool may not use is nobody's business; one on a
    processor a program pins to is named by both numbers and marks the run."""

    def test_the_look_before_measuring(self):
        for shares, lines in ((SPINNERS_OUTSIDE, []), (SPINNER_INSIDE, [
                "Before measuring, processor 3 (Linux's 5) was 100% busy with other work (pid 9 (spin)), "
                "and Gauge pins threads to it: figures measured there may be slowed; a run it disturbs "
                "is marked disturbed."])):
            found = {processor: (share, "pid 9 (spin)" if share else None) for processor, share in shares.items()}
            with self.subTest(shares=shares), on_machine(SMT, {1, 5}), \
                    mock.patch.object(watching, "look", return_value=found):
                record, busy = measuring.look_before(gauge_plan(), lambda text: None)
            self.assertEqual(busy, lines)
            self.assertEqual([(each["processor"], each["other_work"]) for each in record["processors"]],
                             [(2, shares[1]), (3, shares[5])])

    def test_the_watch_over_each_run(self):
        for shares, disturbed, note in ((SPINNERS_OUTSIDE, False, None),
                                        (SPINNER_INSIDE, True, "processor 3 (Linux's 5) 100%")):
            with self.subTest(shares=shares), on_machine(SMT, {1, 5}), \
                    mock.patch.object(watching, "Watch", stand_in_watch(shares)), \
                    mock.patch.object(processes, "run_program", run_gauge):
                given = measuring.measure(gauge_plan(), {"Gauge": "/bin/Gauge"},
                                          lambda text: None, lambda text: None)
            measured, runs, warnings = given.measurements, given.runs, given.warnings
            run, = runs
            self.assertEqual(run["disturbed"], disturbed)
            self.assertEqual([(each["processor"], each["linux_processor"]) for each in run["watched"]],
                             [(2, 1), (3, 5)])
            self.assertEqual(measurements.disturbed_runs(measured[0]), int(disturbed))
            self.assertEqual([line for line in warnings if "disturbed" in line] != [], disturbed)
            if note:
                self.assertIn(note, warnings[0])


if __name__ == "__main__":
    unittest.main()
