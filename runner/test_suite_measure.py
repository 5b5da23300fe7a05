"""The whole tool, run against stand-ins that print recorded outputs of the programs."""
import contextlib
import importlib.util
import io
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import programs
import suite_measure
from machine import description as machine
from programs import output, quarnel, ravelin
from programs.program import Program, Step
from programs.tesselot import HEADER as MATRIX_HEADER
from programs.test_finding import write_program
from programs.test_meridel import HUGE_PAGES, ONE_NODE, SEVERAL_NODES, TWO_NODE_MACHINE
from programs.test_meridel import csv as meridel_csv
from programs.test_ravelin import RAVELIN_OUTPUT
from programs.test_tesselot import RECORDED_ROWS, csv, recorded_pairs
from report.test_compare import block
from results import measurements, storage
from running import processor_time, watching
from running.test_processes import (as_from_a_terminal, kill_if_running, leaving_a_child, read_pids,
                            wait_until_gone)
from report.test_table import library_missing, measurement, needs_library, result_of


def gauge_program():
    """A program that no module of the tool names: one reading per run, in a row of its
    own and in a saved part of its own, with an option and a setting."""
    def take(run, step, state, row, warnings):
        reading, error = output.read_run(
            run, lambda stdout, end: output.figure(output.split_lines(stdout, end)[0], "its reading"))
        measurements.record(row(gauge_row), value=reading, error=error)
        if reading is not None:
            state["readings"].append(reading)
        return error

    def check_section(readings):
        if not isinstance(readings, list):
            raise ValueError("gauge is not a list of readings")

    def gauge_row():
        return measurements.new_measurement("gauge", "Gauge reading", "ns", "lower")

    return Program(
        name="Gauge", build_folder="gauge", timeout_seconds=60, output_limit_bytes=1 << 10,
        add_options=lambda parser: parser.add_argument("--gauge-level", type=int, default=2),
        settings=lambda options: {"gauge_level": options.gauge_level},
        start=lambda options, machine: {"level": options.gauge_level, "readings": []},
        steps=lambda state: [Step(["--level", str(state["level"])])],
        step_text=lambda step: "Gauge, one reading",
        add_rows=lambda state, row: row(gauge_row),
        take=take, section="gauge", saved_section=lambda state: state["readings"],
        check_section=check_section, row_place=lambda key: 0 if key == "gauge" else None)

RUNNER_DIR = os.path.dirname(os.path.abspath(__file__))
GATE = "Error! This module work only on AMD Zen."

# One L3 group of four cores: Pellicot measures the same-group pair only.
TOPOLOGY = {"cores": 4, "l3_groups": 1, "packages": 1, "numa_nodes": 1}
MACHINE = {"processor": "Stand-in Processor", "logical_processors": 8,
           "logical_processors_available": 8, **TOPOLOGY, "hand_off_topology": TOPOLOGY,
           "memory_bytes": 2**34, "os": "Debian GNU/Linux 12 (bookworm)", "kernel": "6.1.0",
           "page_bytes": 4096, "transparent_huge_pages": "madvise", "suite_version": "0.1.0"}


@contextlib.contextmanager
def quiet_processors():
    """This machine's other work and clocks kept out of runs of stand-ins, whose own
    figures are the ones recorded: no processor times to read, no clock, no wait."""
    with mock.patch.object(processor_time, "processor_times", return_value={}), \
            mock.patch.object(processor_time, "frequencies_khz", return_value={}), \
            mock.patch.object(watching, "LOOK_SECONDS", 0):
        yield


def matplotlib_importable():
    return importlib.util.find_spec("matplotlib") is not None


class Terminal(io.StringIO):
    def isatty(self):
        return True


def pellicot_output_for_this_machine():
    """What Pellicot prints here: as many hand-off lines as this machine's topology
    admits, so that a run of the whole tool outside the stand-in machine succeeds."""
    admitted = machine.expected_hand_offs(machine.describe_machine(None)["hand_off_topology"])
    return GATE + "\n" + "69.4444\n" * (2 if admitted is None else sum(admitted))


# Cascane's CSV over a few sizes, from inside an L1 data cache to far past any L3.
CASCANE_OUTPUT = "bytes,ns_per_load,pages\n16384,1.50,small\n1048576,6.00,small\n1073741824,95.00,small\n"


def saved_run(path, run):
    with open(path, "w", encoding="utf-8") as file:
        json.dump(run, file)
    return path


class WholeRun(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)
        self.calls = os.path.join(self.directory, "calls")

    def stand_in(self, program, outputs, status=None):
        """A program that logs its arguments and prints the next of `outputs` at each
        run; `status` maps a run's number (from 0) to its exit status."""
        body = (f"sys.path.insert(0, {RUNNER_DIR!r})\n"
                f"from programs import quarnel\n"
                f"with open({self.calls!r}, 'a') as log: log.write(repr(sys.argv[1:]) + '\\n')\n"
                f"count_file = {os.path.join(self.directory, program + '.count')!r}\n"
                f"run = int(open(count_file).read()) if os.path.exists(count_file) else 0\n"
                f"open(count_file, 'w').write(str(run + 1))\n"
                f"outputs = {outputs!r}\n"
                f"text = outputs[run % len(outputs)]\n"
                f"if '{{checksum}}' in text:\n"
                f"    text = text.replace('{{checksum}}', str(quarnel.expected_checksum(\n"
                f"        int(sys.argv[1]), int(sys.argv[2]))))\n"
                f"sys.stdout.write(text)\n"
                f"sys.stdout.flush()\n"
                f"sys.exit({status or {}!r}.get(run, 0))")
        return write_program(self.directory, program, body)

    def stand_ins(self, torvane=("38641\n40000\n",), pellicot=(GATE + "\n69.4444\n",),
                  quarnel=(" 8.10\n{checksum}\n",), quarnel_status=None, cascane=(CASCANE_OUTPUT,),
                  ravelin=(RAVELIN_OUTPUT,)):
        return ["--torvane", self.stand_in("Torvane", list(torvane)),
                "--pellicot", self.stand_in("Pellicot", list(pellicot)),
                "--quarnel", self.stand_in("Quarnel", list(quarnel), quarnel_status),
                "--cascane", self.stand_in("Cascane", list(cascane)),
                "--ravelin", self.stand_in("Ravelin", list(ravelin))]

    def measure(self, *arguments, stderr=None, machine=MACHINE):
        stdout, stderr = io.StringIO(), stderr or io.StringIO()
        with mock.patch.object(suite_measure.machines, "describe_machine", return_value=machine), \
                mock.patch.object(suite_measure.configuration, "describe_configuration",
                                  return_value={}), quiet_processors():
            status = suite_measure.main(list(arguments), stdout=stdout, stderr=stderr)
        return status, stdout.getvalue(), stderr.getvalue()

    def fifo(self):
        """A FIFO that nobody writes to."""
        path = os.path.join(self.directory, "fifo")
        os.mkfifo(path)
        return path

    def hard_link(self, path, name):
        link = os.path.join(self.directory, name)
        os.link(path, link)
        return link

    def logged_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls, encoding="utf-8") as log:
            return log.read().splitlines()

    def test_a_program_added_to_the_list_is_run_shown_saved_and_checked(self):
        # Second in the list: its runs follow Torvane's in each round, its row Torvane's.
        gauge = self.stand_in("Gauge", ["12.50\n", "13.50\n"])
        added = (programs.ALL[0], gauge_program(), *programs.ALL[1:])
        saved = os.path.join(self.directory, "run.json")
        with mock.patch.object(programs, "ALL", added):
            status, table, progress = self.measure(
                *self.stand_ins(), "--gauge", gauge, "--gauge-level", "3", "--repeat", "2",
                "--strides", "64", "--json", saved)
            self.assertEqual(status, 0, progress)
            self.assertIn("] Gauge, one reading, run 2 of 2;", progress)
            names = [line.split("  ")[0] for line in table.splitlines()]
            self.assertEqual(names[names.index("Read bandwidth") + 2], "Gauge reading")
            self.assertRegex(table, r"Gauge reading\s+ns\s+13\.00\s+12\.50\s+13\.50\s")
            result = storage.load_run(saved)
            self.assertEqual(result["settings"]["gauge_level"], 3)
            self.assertEqual(result["gauge"], [12.5, 13.5])
            self.assertEqual([run["program"] for run in result["runs"]][:3],
                             ["Torvane", "Gauge", "Pellicot"])
            self.assertEqual(self.logged_calls().count("['--level', '3']"), 2)
            result["gauge"] = {}
            with open(saved, "w", encoding="utf-8") as file:
                json.dump(result, file)
            with self.assertRaisesRegex(ValueError, "gauge is not a list of readings"):
                storage.load_run(saved)

    def test_every_value_of_every_repeat_is_shown_and_saved(self):
        saved = os.path.join(self.directory, "run.json")
        status, table, progress = self.measure(
            *self.stand_ins(torvane=["38641\n40000\n", "39000\n41000\n", "37000\n39500\n"],
                            quarnel=[" 8.10\n{checksum}\n", "321.13\n{checksum}\n"]),
            "--strides", "64,4KiB", "--json", saved)
        self.assertEqual(status, 0, progress)
        self.assertEqual(self.logged_calls()[:4],
                         ["[]", "[]", "['64', '10000000']", "['4096', '300000']"])
        self.assertEqual(len(self.logged_calls()), 21)  # Cascane twice a round
        self.assertRegex(table, r"Write bandwidth\s+MiB/s\s+38641\s+37000\s+39000")
        self.assertRegex(table, r"Hand-off, same L3 group\s+ns\s+69\.44\s+69\.44\s+69\.44")
        self.assertRegex(table, r"Hand-off, other L3 group\s+ns\s+not measured on this topology")
        self.assertIn("Note: Pellicot printed 'Error! This module work only on AMD Zen.': its "
                      "processor check accepts AMD family 23 only", table)
        self.assertTrue(table.endswith("All measurements succeeded.\n"))
        self.assertNotIn("unstable", table)
        self.assertEqual([line.split("]")[0] for line in progress.splitlines()],
                         ["Looking at the processors the programs pin to for other work (0 s)"]
                         + [f"[{step}/21" for step in range(1, 22)] + [f"Saved the run in {saved}."])
        # The whole-set walk at the size the round's own walk ended at.
        self.assertEqual(self.logged_calls()[5], repr(["--quiet", "--processor", "0", "--tlb-locality", "0",
                                                       "--from", str(1 << 30), "--to", str(1 << 30)]))

        with open(saved, encoding="utf-8") as file:
            result = json.load(file)
        self.assertEqual((result["format"], result["format_version"]),
                         ("memory-interconnect-suite measurement", 1))
        self.assertEqual(result["machine"], MACHINE)
        self.assertEqual(set(result["load_average"]), {"start", "end"})
        self.assertEqual(result["settings"], {"repeat": 3, "pages": "small", "strides": [
            {"bytes": 64, "cycles": 10_000_000}, {"bytes": 4096, "cycles": 300_000}],
            "bandwidth_mixes": ["read", "write", "copy"]})
        by_key = {m["key"]: m for m in result["measurements"]}
        self.assertEqual(list(by_key), ["write_bandwidth", "read_bandwidth", "hand_off_same_l3",
                                        "hand_off_other_l3", "latency_64", "latency_4096",
                                        "memory_latency_l1", "memory_latency_l2", "memory_latency_l3",
                                        "memory_latency_memory", "memory_address_translation",
                                        *(key for key, *_ in ravelin.rows_of(ravelin.GRID_MIXES))])
        self.assertEqual(result["working_set"]["runs"][0][-1], {"bytes": 1 << 30, "ns": 95.0, "pages": "small"})
        self.assertEqual([r["value"] for r in by_key["memory_latency_memory"]["repeats"]], [95.0] * 3)
        self.assertEqual([r["value"] for r in by_key["read_bandwidth"]["repeats"]],
                         [40000, 41000, 39500])
        self.assertEqual(by_key["read_bandwidth"]["summary"],
                         {"count": 3, "median": 40000, "min": 39500, "max": 41000})
        self.assertEqual([r["value"] for r in by_key["latency_4096"]["repeats"]], [321.13] * 3)
        self.assertEqual(by_key["hand_off_other_l3"]["status"], "not measured")
        self.assertEqual(len(result["runs"]), 21)
        self.assertEqual([r["value"] for r in by_key["memory_address_translation"]["repeats"]], [0.0] * 3)
        # Each run's record of its pinned processors, none of them read on the stand-in machine.
        self.assertEqual([(run["program"], run["round"], run["watched"], run["disturbed"])
                          for run in result["runs"][4:6]],
                         [("Cascane", 1, [{"processor": 0, "other_work": None, "frequency_khz_before": None,
                                           "frequency_khz_after": None}], False)] * 2)
        self.assertEqual(result["runs"][2]["arguments"], ["64", "10000000"])
        self.assertEqual(result["runs"][0]["stdout"], "38641\n40000\n")

    def test_an_unstable_measurement_is_marked_and_noted_without_changing_the_status(self):
        status, table, _ = self.measure(
            *self.stand_ins(pellicot=[GATE + "\n54.7\n", GATE + "\n164.1\n", GATE + "\n58.6\n"]),
            "--strides", "64")
        self.assertEqual(status, 0)
        self.assertRegex(table, r"Hand-off, same L3 group\s+ns\s+58\.60\s+54\.70\s+164\.10\s+<<< unstable\n")
        self.assertIn("Note: 1 measurement marked unstable", table)
        self.assertTrue(table.endswith("All measurements succeeded.\n"))

    def test_failures_are_reported_and_the_run_goes_on(self):
        status, table, errors = self.measure(
            *self.stand_ins(
                torvane=["38641\n40000\n", "38641 FAILED\n40000\n"],
                pellicot=[""],
                quarnel=[" 8.10\n{checksum}\n", "Unexpected number of arguments: 3, two "
                                                "expected: offset and cycles count",
                         " 8.10\n{checksum}\n", " 9.10\n{checksum}\n"],
                quarnel_status={1: 255}),
            "--strides", "64,256", "--repeat", "2", "--quiet")
        self.assertEqual(status, 1)
        self.assertEqual(len(self.logged_calls()), 14)
        self.assertIn("Pellicot failed: printed 0 result lines, but this machine's topology "
                      "admits 1 (same L3 group)", errors)
        self.assertIn("Quarnel failed: refused its number of arguments\n"
                      f"  command: {os.path.join(self.directory, 'Quarnel')} 256 2000000\n"
                      "  exit status: 255\n"
                      "  standard output: 'Unexpected number of arguments: 3", errors)
        self.assertNotIn("[1/10]", errors)
        self.assertRegex(table, r"Write bandwidth\s+MiB/s\s+38641\s+38641\s+38641\s+"
                                r"<<< FAILED its data check in 1 of 2 runs")
        self.assertRegex(table, r"Hand-off, same L3 group\s+ns\s+no value  <<< FAILED in 2 of 2")
        self.assertRegex(table, r"Latency, stride 256 B\s+ns\s+9\.10\s+9\.10\s+9\.10\s+<<< FAILED in 1 of 2 runs")
        self.assertTrue(table.endswith(
            "*** FAILED: Hand-off, same L3 group, Latency, stride 256 B; "
            "FLAGGED FAILED by the program: Write bandwidth ***\n"))

    def test_a_flagged_data_check_alone_fails_the_run(self):
        # Every run ends well and every line keeps the contract; only Torvane's check
        # of the memory failed, which scripts learn from the exit status alone.
        for torvane, flagged in [("38641 FAILED\n40000\n", "Write bandwidth"),
                                 ("38641\n40000 FAILED\n", "Read bandwidth")]:
            with self.subTest(flagged=flagged):
                status, table, errors = self.measure(*self.stand_ins(torvane=[torvane]),
                                                     "--strides", "64", "--repeat", "1",
                                                     "--quiet")
                self.assertEqual((status, errors), (1, ""))
                self.assertTrue(table.endswith(
                    f"*** FLAGGED FAILED by the program: {flagged} ***\n"), table)

    def test_the_matrix_is_read_saved_summed_up_and_compared(self):
        earlier, later = (os.path.join(self.directory, name) for name in ("earlier.json", "later.json"))
        slower = [row.replace("80.00,75.00", "120.00,75.00") for row in RECORDED_ROWS]
        broken = RECORDED_ROWS[:2] + RECORDED_ROWS[3:]
        tesselot = self.stand_in("Tesselot", [csv(rows).decode("ascii")
                                              for rows in (RECORDED_ROWS, slower, broken)])
        arguments = [*self.stand_ins(), "--tesselot", tesselot, "--matrix", "--repeat", "1",
                     "--strides", "64"]
        with mock.patch.object(machine, "linux_places", return_value=[]):
            status, table, progress = self.measure(*arguments, "--json", earlier)
            self.assertEqual(status, 0, progress)
            self.assertEqual(self.logged_calls()[0], "['--quiet']")
            self.assertTrue(progress.splitlines()[1].startswith("[1/7] Tesselot"), progress)
            for name, value in [("fastest pair", "30.00"), ("median pair", "85.00"),
                                ("slowest pair", "110.00"), ("within an L3 group", "35.00"),
                                ("across L3 groups", "95.00")]:
                self.assertRegex(table, rf"Matrix hand-off, {name}\s+ns\s+{value}\s")
            self.assertIn("Note: Tesselot could not pin 1 of its 6 pairs", table)
            result = storage.load_run(earlier)
            self.assertEqual(result["matrix"]["pairs"], recorded_pairs())
            self.assertEqual(result["matrix"]["arguments"], ["--quiet"])
            self.assertEqual([m["key"] for m in result["measurements"]][4:9],
                             ["matrix_minimum", "matrix_median", "matrix_maximum",
                              "matrix_within_l3", "matrix_across_l3"])

            status, table, _ = self.measure(*arguments, "--quiet", "--compare", earlier,
                                            "--json", later)
            self.assertEqual(status, 0)
            median_pair = block(table, "Matrix hand-off, median pair")
            self.assertEqual(median_pair[0], "85.00 (85.00..85.00)")
            self.assertRegex(median_pair[1], r"^95\.00 \(95\.00\.\.95\.00\)\s+\+11\.8 %  one run each")

            # A matrix that breaks the contract is reported; the run goes on.
            status, table, errors = self.measure(*arguments, "--quiet")
        self.assertEqual(status, 1)
        self.assertIn("Tesselot failed: its line 4 is the pair 1,2 where 0,3 comes next", errors)
        self.assertRegex(table, r"Matrix hand-off, median pair\s+ns\s+no value\s+<<< FAILED")
        self.assertRegex(table, r"Write bandwidth\s+MiB/s\s+38641")

    def test_the_matrix_of_a_large_server_is_read_whole(self):
        # Two packages of 96 cores of two threads: 73,536 pairs, about 2.3 MB of rows.
        processors = 384
        tesselot = write_program(self.directory, "Tesselot", (
            f"sys.stdout.write({MATRIX_HEADER!r} + '\\n')\n"
            f"for first in range({processors}):\n"
            f"    sys.stdout.write(''.join(f'{{first}},{{second}},{{first // 8}},{{second // 8}},"
            f"182.45,170.12,yes\\n' for second in range(first + 1, {processors})))\n"))
        with mock.patch.object(machine, "linux_places", return_value=[]):
            status, table, errors = self.measure(*self.stand_ins(), "--tesselot", tesselot,
                                                 "--matrix", "--repeat", "1", "--strides", "64",
                                                 "--quiet")
        self.assertEqual((status, errors), (0, ""))
        self.assertRegex(table, r"Matrix hand-off, median pair\s+ns\s+182\.45\s")

    def test_loaded_latency_runs_each_round_and_its_curves_are_saved(self):
        path = os.path.join(self.directory, "loaded.json")
        curve = "delay,load_threads,bandwidth_mib_s,latency_ns\n0,7,80000,350.00\n50,7,20000,200.00\n0,0,0,160.00\n"
        ballast = self.stand_in("Ballast", [curve, curve.replace("350.00", "370.00"), "0,0,0,160.00\n"])
        arguments = [*self.stand_ins(), "--ballast", ballast, "--loaded", "--traffic", "copy", "--strides", "64"]
        status, table, progress = self.measure(*arguments, "--repeat", "2", "--json", path)
        self.assertEqual(status, 0, progress)
        self.assertIn("['--quiet', '--latency-processor', '0', '--traffic', 'copy']", self.logged_calls())
        self.assertIn("Ballast, latency under copy load, run 2 of 2", progress)
        self.assertRegex(table, r"Loaded latency, idle\s+ns\s+160\.00\s")
        self.assertRegex(table, r"Loaded latency, at peak bandwidth\s+ns\s+360\.00\s")
        self.assertRegex(table, r"Peak bandwidth under load\s+MiB/s\s+80000\s")
        result = storage.load_run(path)
        self.assertEqual(result["settings"]["traffic"], "copy")
        self.assertEqual([len(c["points"]) for c in result["loaded_latency"]], [3, 3])
        self.assertEqual(result["loaded_latency"][1]["points"][0]["latency_ns"], 370.0)

        # Output without its header is reported and no curve is kept; the run goes on.
        status, table, errors = self.measure(*arguments, "--repeat", "1", "--json", path, "--quiet")
        self.assertEqual(status, 1)
        self.assertIn("Ballast failed: its header line '0,0,0,160.00'", errors)
        self.assertRegex(table, r"Loaded latency, idle\s+ns\s+no value\s+<<< FAILED")
        self.assertEqual(storage.load_run(path)["loaded_latency"], [])

    def test_the_numa_matrix_of_one_node_and_of_several_with_a_misplaced_cell(self):
        one, several = (os.path.join(self.directory, name) for name in ("one.json", "several.json"))
        meridel = self.stand_in("Meridel", [meridel_csv(ONE_NODE).decode("ascii")])
        arguments = [*self.stand_ins(), "--meridel", meridel, "--numa", "--strides", "64"]
        status, table, progress = self.measure(*arguments, "--repeat", "2", "--json", one)
        self.assertEqual(status, 0, progress)
        self.assertEqual(self.logged_calls().count("['--quiet']"), 2)
        self.assertIn("Meridel, latency and read bandwidth between every pair of NUMA nodes, "
                      "run 2 of 2", progress)
        self.assertRegex(table, r"NUMA latency, local\s+ns\s+474\.09\s")
        self.assertRegex(table, r"NUMA read bandwidth, remote\s+MiB/s\s+not measured on this topology")
        self.assertNotIn("by its design", table)
        self.assertEqual([len(record["cells"]) for record in storage.load_run(one)["numa_matrix"]],
                         [1, 1])

        # A misplaced cell marks its rows and is noted; the run still succeeds.
        meridel = self.stand_in("Meridel", [meridel_csv(SEVERAL_NODES).decode("ascii")])
        page = os.path.join(self.directory, "numa.html")
        drawn = ["--html", page] if matplotlib_importable() else []
        status, table, progress = self.measure(
            *arguments[:-5], "--meridel", meridel, "--numa", "--strides", "64", "--repeat", "1",
            "--json", several, "--compare", one, *drawn, machine=TWO_NODE_MACHINE)
        self.assertEqual(status, 0, progress)
        self.assertRegex(table, r"NUMA latency, local\s+ns\s+92\.50\s+92\.50\s+92\.50\s+"
                                r"<<< misplaced in 1 of 1 runs")
        self.assertIn("Note: Meridel found less than 0.95 of a region's pages on its node in the "
                      "cells of processor node 1 on memory node 1", table)
        self.assertIn("from the NUMA matrix: 78000 MiB/s.", table)
        self.assertRegex(block(table, "NUMA latency, local")[1],
                         r"^92\.50 \(92\.50\.\.92\.50\) misplaced\s+-80\.5 %")
        self.assertEqual(storage.load_run(several)["numa_matrix"][0]["cells"][3]["pages_on_node"],
                         0.612)
        if drawn:
            with open(page, encoding="utf-8") as file:
                text = file.read()
            self.assertIn("<h2>NUMA matrices</h2>", text)
            self.assertIn("<h4>Node distances</h4>", text)

    def test_the_numa_matrix_on_small_and_huge_pages_in_every_round(self):
        meridel = self.stand_in("Meridel", [meridel_csv(rows).decode("ascii")
                                            for rows in (SEVERAL_NODES, HUGE_PAGES)])
        path, page = (os.path.join(self.directory, name) for name in ("both.json", "both.html"))
        drawn = ["--html", page] if matplotlib_importable() else []
        status, table, progress = self.measure(
            *self.stand_ins(), "--meridel", meridel, "--numa", "--pages", "both", "--strides", "64",
            "--repeat", "2", "--json", path, *drawn, machine=TWO_NODE_MACHINE)
        self.assertEqual(status, 0, progress)
        self.assertEqual(self.logged_calls().count("['--quiet', '--pages', 'huge']"), 2)
        self.assertIn("Meridel, latency and read bandwidth between every pair of NUMA nodes, huge pages, "
                      "run 2 of 2", progress)
        self.assertRegex(table, r"NUMA latency, remote\s+ns\s+200\.00\s.*\n"
                                r"NUMA latency, local \(huge pages\)\s+ns\s+93\.00\s")
        saved = storage.load_run(path)["numa_matrix"]
        self.assertEqual([record["pages"] for record in saved], ["small", "huge"] * 2)
        if drawn:
            with open(page, encoding="utf-8") as file:
                self.assertIn("<h4>NUMA latency on huge pages (ns)</h4>", file.read())

    def test_progress_on_a_terminal_updates_one_line(self):
        terminal = Terminal()
        status, _, _ = self.measure(*self.stand_ins(), "--strides", "64", "--repeat", "2",
                                    stderr=terminal)
        self.assertEqual(status, 0)
        shown = terminal.getvalue()
        self.assertNotIn("\n", shown)
        self.assertIn("[9/12] Quarnel, latency at stride 64 B, run 2 of 2;", shown)
        self.assertIn("s to go", shown)
        self.assertTrue(shown.endswith("\r"), "the last progress line is wiped")

    @unittest.skipUnless(hasattr(os, "openpty"), "sizes a pseudo-terminal")
    def test_progress_is_as_wide_as_the_terminal_of_standard_error(self):
        import fcntl
        import termios
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 30, 0, 0))

        class NarrowTerminal(Terminal):
            def fileno(self):
                return slave

        terminal = NarrowTerminal()
        status, _, _ = self.measure(*self.stand_ins(), "--strides", "64", "--repeat", "1",
                                    stderr=terminal)
        self.assertEqual(status, 0)
        shown = [part for part in terminal.getvalue().split("\r") if part.strip()]
        self.assertTrue(shown)
        self.assertEqual([part for part in shown if len(part) > 29], [])

    def tool(self, *arguments, **options):
        """The tool as a process of its own, as a user starts it."""
        return subprocess.Popen(
            [sys.executable, "-B", os.path.join(RUNNER_DIR, "suite_measure.py"), *arguments],
            **{"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE,
               "text": True, **options})

    def test_a_closed_standard_output_ends_the_tool_quietly_with_the_run_saved(self):
        saved = os.path.join(self.directory, "run.json")
        tool = self.tool(*self.stand_ins(pellicot=[pellicot_output_for_this_machine()]),
                         "--strides", "64", "--repeat", "1", "--quiet", "--json", saved)
        tool.stdout.close()
        _, errors = tool.communicate(timeout=120)
        self.assertEqual((tool.returncode, errors), (0, f"Saved the run in {saved}.\n"))
        self.assertFalse(storage.load_run(saved)["interrupted"])

    def test_the_run_goes_to_standard_output_by_dash_never_by_its_device_name(self):
        log = os.path.join(self.directory, "log.txt")
        with open(log, "w", encoding="utf-8") as file:
            file.write("precious\n")
        link = os.path.join(self.directory, "out.json")
        os.symlink("/dev/stdout", link)
        # As `--json /dev/stdout >> log.txt`: the name resolves to log.txt itself.
        for name, refusal in [("/dev/stdout", "lies under /dev"), (link, "lies under /dev")]:
            with self.subTest(name=name), open(log, "a", encoding="utf-8") as appended:
                tool = self.tool(*self.stand_ins(), "--quiet", "--json", name, stdout=appended)
                _, errors = tool.communicate(timeout=120)
                self.assertEqual(tool.returncode, 2, errors)
                self.assertIn(f"--json {name}: {refusal}", errors)
                with open(log, encoding="utf-8") as file:
                    self.assertEqual(file.read(), "precious\n")
                self.assertEqual(self.logged_calls(), [])

        status, saved, table = self.measure(*self.stand_ins(), "--strides", "64", "--repeat",
                                            "1", "--quiet", "--json", "-")
        self.assertEqual(status, 0, table)
        self.assertIn("All measurements succeeded.", table)
        copy = saved_run(os.path.join(self.directory, "copy.json"), json.loads(saved))
        self.assertEqual(storage.load_run(copy)["settings"]["repeat"], 1)

    @unittest.skipUnless(hasattr(os, "fork"), "sets a file size limit for the tool alone")
    def test_a_full_disk_leaves_the_earlier_run_whole(self):
        import resource
        earlier = os.path.join(self.directory, "earlier.json")
        with open(earlier, "w", encoding="utf-8") as file:
            json.dump(result_of(), file)
        with open(earlier, encoding="utf-8") as file:
            content = file.read()
        # Room for the earlier run, not for a new one (as with ulimit -f 1).
        limit = 1024
        self.assertLess(len(content), limit)
        tool = self.tool(*self.stand_ins(pellicot=[pellicot_output_for_this_machine()]),
                         "--strides", "64", "--repeat", "1", "--quiet",
                         "--compare", earlier, "--json", earlier,
                         preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE,
                                                               (limit, limit)))
        table, errors = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 2, errors)
        self.assertEqual(errors, f"suite_measure: cannot save {earlier}: File too large; "
                                 f"the file is as it was\n")
        self.assertIn(f"change of each median against {earlier}:", table)
        with open(earlier, encoding="utf-8") as file:
            self.assertEqual(file.read(), content)
        self.assertEqual([name for name in os.listdir(self.directory) if "partial" in name], [])

    @unittest.skipUnless(sys.platform.startswith("linux"), "reads /proc")
    def test_a_signal_stops_the_program_and_what_it_started_and_keeps_what_was_measured(self):
        cases = [(signal.SIGINT, 130, "to the tool's process group, as Ctrl-C"),
                 (signal.SIGTERM, 143, "to the tool, as timeout"),
                 (signal.SIGHUP, 129, "to the tool, as a closed SSH session")]
        for number, status, how in cases:
            with self.subTest(how=how):
                pid_file = os.path.join(self.directory, f"pids-{number}")
                saved = os.path.join(self.directory, f"run-{number}.json")
                arguments = self.stand_ins()
                hanging = os.path.join(self.directory, f"hanging-{number}")
                os.mkdir(hanging)
                arguments[arguments.index("--pellicot") + 1] = write_program(
                    hanging, "Pellicot", leaving_a_child(pid_file, "time.sleep(60)"))
                tool = self.tool(*arguments, "--strides", "64", "--repeat", "2", "--json", saved,
                                 start_new_session=True, preexec_fn=as_from_a_terminal)
                self.addCleanup(tool.wait)
                self.addCleanup(kill_if_running, tool.pid)
                for _ in range(600):
                    if os.path.exists(pid_file) or tool.poll() is not None:
                        break
                    time.sleep(0.1)
                pids = read_pids(pid_file)
                for pid in pids:
                    self.addCleanup(kill_if_running, pid)
                if how.startswith("to the tool's process group"):
                    os.killpg(tool.pid, number)
                else:
                    tool.send_signal(number)
                table, errors = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, status, errors)
                self.assertEqual(table, "")
                self.assertEqual(errors.splitlines()[-1],
                                 f"suite_measure: interrupted by {signal.Signals(number).name} "
                                 f"after 1 of 12 program runs; what was measured is saved in "
                                 f"{saved}, marked as interrupted")
                self.assertEqual(wait_until_gone(pids), [])
                result = storage.load_run(saved)
                self.assertTrue(result["interrupted"])
                by_key = {m["key"]: m for m in result["measurements"]}
                self.assertEqual([r["value"] for r in by_key["write_bandwidth"]["repeats"]],
                                 [38641])
                self.assertEqual((by_key["write_bandwidth"]["status"],
                                  by_key["latency_64"]["status"]), ("interrupted", "interrupted"))
        status, table, _ = self.measure(*self.stand_ins(), "--strides", "64", "--repeat", "1",
                                        "--compare", saved)
        self.assertEqual(status, 0)
        self.assertIn("  The runs have different numbers of repeats", table)
        self.assertIn(f"  {saved} was interrupted; missing or incomplete: Write bandwidth "
                      "(1 of 2 runs), Read bandwidth (1 of 2 runs)", table)

    def test_the_matrix_rows_printed_before_a_signal_are_kept(self):
        saved = os.path.join(self.directory, "run.json")
        printed = os.path.join(self.directory, "printed")
        # Four whole rows, then half of the fifth, and on for as long as a big machine takes.
        body = (f"sys.stdout.write({csv(RECORDED_ROWS[:4]).decode() + RECORDED_ROWS[4][:5]!r})\n"
                f"sys.stdout.flush()\n"
                f"open({printed!r}, 'w').close()\n"
                f"time.sleep(60)")
        tesselot = write_program(self.directory, "Tesselot", body)
        tool = self.tool(*self.stand_ins(), "--tesselot", tesselot, "--matrix", "--quiet",
                         "--json", saved)
        self.addCleanup(tool.wait)
        self.addCleanup(kill_if_running, tool.pid)
        for _ in range(600):
            if os.path.exists(printed) or tool.poll() is not None:
                break
            time.sleep(0.1)
        tool.send_signal(signal.SIGTERM)
        _, errors = tool.communicate(timeout=60)
        self.assertEqual(tool.returncode, 143, errors)
        self.assertIn(f"what was measured is saved in {saved}, marked as interrupted", errors)
        result = storage.load_run(saved)
        self.assertTrue(result["matrix"]["interrupted"])
        self.assertEqual(result["matrix"]["pairs"], recorded_pairs()[:4])
        summaries = [m for m in result["measurements"] if m["key"].startswith("matrix_")]
        self.assertEqual({m["status"] for m in summaries}, {"interrupted"})

    @unittest.skipUnless(hasattr(os, "sched_setaffinity"), "sets the tool's affinity")
    def test_a_matrix_on_one_processor_is_refused_before_anything_runs(self):
        one = min(os.sched_getaffinity(0))
        tool = self.tool(*self.stand_ins(), "--matrix", "--tesselot", self.stand_in("Tesselot", [""]),
                         preexec_fn=lambda: os.sched_setaffinity(0, {one}))
        table, errors = tool.communicate(timeout=120)
        self.assertEqual((tool.returncode, table), (2, ""), errors)
        self.assertIn("--matrix measures pairs of processors", errors)
        self.assertEqual(self.logged_calls(), [])

    @unittest.skipUnless(hasattr(os, "sched_setaffinity") and len(os.sched_getaffinity(0)) > 2,
                         "sets the tool's affinity to all but its lowest processor")
    def test_without_processor_0_the_latency_runs_on_the_first_usable_and_pellicot_not_at_all(self):
        usable = sorted(os.sched_getaffinity(0))[1:]  # as under taskset -c 1-14
        curve = "delay,load_threads,bandwidth_mib_s,latency_ns\n0,7,80000,350.00\n0,0,0,160.00\n"
        tool = self.tool(*self.stand_ins(), "--ballast", self.stand_in("Ballast", [curve]),
                         "--loaded", "--strides", "64", "--repeat", "2", "--quiet",
                         preexec_fn=lambda: os.sched_setaffinity(0, usable))
        table, errors = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 1, errors)
        first = str(usable[0])
        calls = self.logged_calls()
        self.assertEqual(calls.count(repr(["--quiet", "--processor", first])), 2)
        self.assertEqual(calls.count(repr(["--quiet", "--latency-processor", first, "--traffic", "read"])), 2)
        self.assertFalse(os.path.exists(os.path.join(self.directory, "Pellicot.count")))
        self.assertIn(f"available to the programs, from processor {first}, where the latency "
                      f"runs are pinned instead of processor 0)", table)
        self.assertRegex(table, r"\nHand-off, [a-z ]+ L3 group\s+ns\s+no value  <<< FAILED in 1 of 1 runs")
        self.assertIn(f"\nPellicot was not run: it measures its hand-offs from processor 0, which "
                      f"this tool may not use (its affinity or cpuset starts at processor {first})",
                      table)
        self.assertRegex(table, r"Latency, memory\s+ns\s+[0-9.]+\s")
        self.assertRegex(table, r"Loaded latency, idle\s+ns\s+160\.00\s")

    def test_the_tool_finds_its_modules_in_isolated_mode(self):
        completed = subprocess.run(
            [sys.executable, "-I", os.path.join(RUNNER_DIR, "suite_measure.py"), "--help"],
            capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertIn("128 + the signal number when interrupted (130 for Ctrl-C",
                      " ".join(completed.stdout.split()))

    def test_nothing_runs_when_the_command_cannot_be_carried_out(self):
        not_executable = os.path.join(self.directory, "Torvane.txt")
        with open(not_executable, "w", encoding="utf-8") as file:
            file.write("38641\n40000\n")
        not_a_run = os.path.join(self.directory, "not-a-run.json")
        with open(not_a_run, "w", encoding="utf-8") as file:
            file.write("{}")
        cases = [
            (["--compare", not_a_run], "is not a measurement saved by this tool"),
            (["--compare", os.path.join(self.directory, "none.json")], "cannot read"),
            (["--compare", self.fifo()], "is not a regular file"),
            (["--json", os.path.join(self.directory, "no", "dir.json")], "--json"),
            (["--quarnel", os.path.join(self.directory, "none")], "Quarnel: "),
            (["--torvane", not_executable], f"Torvane: {not_executable} is not an executable file"),
            (["--matrix", "--tesselot", os.path.join(self.directory, "none")], "Tesselot: "),
        ]
        # A comparison that would fail only after the measuring: a file good up to a
        # field that only the comparison reads.
        earlier = result_of(measurement(quarnel.latency_measurement, (64, 10), 1.0))
        earlier["measurements"][0]["summary"]["median"] = "1.0"
        cases.append((["--compare", saved_run(os.path.join(self.directory, "median.json"), earlier)],
                      'measurements[0].summary.median is "1.0", not a number'))
        earlier["measurements"] = 5
        cases.append((["--compare", saved_run(os.path.join(self.directory, "five.json"), earlier)],
                      "measurements is 5, not a list"))
        # Destinations that would fail only after the measuring; the special file is
        # the test's own, so that a check that lets it through harms nothing else.
        cases += [(["--json", self.directory], "is a folder"),
                  (["--json", "/proc/self/run.json"], "lies under /proc")]
        if hasattr(os, "mkfifo"):
            fifo = os.path.join(self.directory, "fifo.json")
            os.mkfifo(fifo)
            cases.append((["--json", fifo], "is not a regular file"))
        if matplotlib_importable():
            cases += [(["--plot", self.directory + "/"], "matplotlib writes no picture of this name"),
                      (["--plot", os.path.join(self.directory, "run.xyz")], "end it with one of"),
                      (["--json", os.path.join(self.directory, "run.png"),
                        "--plot", os.path.join(self.directory, "run.png")],
                       "names the same file as --json"),
                      # A saved run under a picture's name, reached by a hard link too.
                      (["--compare", saved_run(os.path.join(self.directory, "old.svg"), result_of()),
                        "--plot", os.path.join(self.directory, "old.svg")],
                       "names the same file as --compare"),
                      (["--compare", os.path.join(self.directory, "old.svg"),
                        "--plot", self.hard_link(os.path.join(self.directory, "old.svg"), "new.svg")],
                       "names the same file as --compare")]
        # A program of the build that may not be run.
        build = os.path.join(self.directory, "build")
        for program, place in [("Torvane", "bandwidth"), ("Pellicot", "core_to_core"),
                               ("Quarnel", "stride_latency")]:
            os.makedirs(os.path.join(build, place))
            shutil.copy(self.stand_in(program, [""]), os.path.join(build, place, program))
        unrunnable = os.path.join(build, "stride_latency", "Quarnel")
        os.chmod(unrunnable, stat.S_IRUSR | stat.S_IWUSR)
        cases.append((["--build-dir", build], f"Quarnel: {unrunnable} is not executable"))
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                programs = [] if "--build-dir" in arguments else self.stand_ins()
                status, table, errors = self.measure(*programs, *arguments)
                self.assertEqual(status, 2)
                self.assertEqual(table, "")
                self.assertIn(message, errors)
                self.assertEqual(self.logged_calls(), [])
        if not matplotlib_importable():
            self.skipTest(library_missing("matplotlib"))  # the pictures' cases were not tried

    def test_command_line_values_are_checked(self):
        for arguments in (["--repeat", "0"], ["--repeat", "x"], ["--repeat", "1001"],
                          ["--repeat", "99999999999999999999"], ["--strides", "2"],
                          ["--strides", "512MiB"], ["--strides", "64,abc"], ["--strides", ","],
                          # Quarnel walks whole words: 5 B and 7 B would both be 4 B.
                          ["--strides", "5"], ["--strides", "64,7"], ["--strides", "1K,6"],
                          ["--json", ""], ["--compare", ""], ["--plot", ""], ["--quarnel", ""],
                          ["--traffic", "write"], ["--loaded", "--traffic", "fast"]):
            with self.subTest(arguments=arguments):
                with self.assertRaises(SystemExit) as exit_, \
                        mock.patch("sys.stderr", io.StringIO()):
                    suite_measure.parse_arguments(arguments)
                self.assertEqual(exit_.exception.code, 2)
        options = suite_measure.parse_arguments(["--strides", "4K, 64 ,1MiB,64,16m,4,256M",
                                                 "--repeat", "1000"])
        self.assertEqual(options.strides, [4, 64, 4096, 1 << 20, 16 << 20, 256 << 20])
        self.assertEqual(options.repeat, 1000)

    def test_plot_without_matplotlib_fails_before_anything_runs(self):
        hidden = os.path.join(self.directory, "hidden", "matplotlib")
        os.makedirs(hidden)
        with open(os.path.join(hidden, "__init__.py"), "w", encoding="utf-8") as file:
            file.write("raise ImportError('No module named matplotlib')\n")
        completed = subprocess.run(
            [sys.executable, "-B", os.path.join(RUNNER_DIR, "suite_measure.py"), *self.stand_ins(),
             "--plot", os.path.join(self.directory, "run.png")],
            env=dict(os.environ, PYTHONPATH=os.path.dirname(hidden)),
            capture_output=True, text=True, timeout=120, check=False)
        self.assertEqual(completed.returncode, 2)
        self.assertEqual(completed.stdout, "")
        self.assertIn("--plot needs matplotlib", completed.stderr)
        self.assertIn("apt-get install python3-matplotlib", completed.stderr)
        self.assertEqual(self.logged_calls(), [])

    @needs_library("matplotlib")
    def test_plot_of_a_run_beside_an_earlier_one(self):
        earlier = os.path.join(self.directory, "earlier.json")
        picture = os.path.join(self.directory, "run.png")
        status, _, _ = self.measure(*self.stand_ins(), "--repeat", "1", "--quiet", "--json", earlier)
        self.assertEqual(status, 0)
        status, table, _ = self.measure(*self.stand_ins(), "--repeat", "1", "--quiet",
                                        "--compare", earlier, "--plot", picture)
        self.assertEqual(status, 0)
        self.assertIn(f"change of each median against {earlier}:", table)
        with open(picture, "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
