"""Stand-ins for the programs and a run of the whole tool against them, for the tests of
the whole tool."""
import contextlib
import importlib.util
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
from machine import configuration, description
from programs import output
from programs.program import Program, Step
from programs.test_finding import write_program
from programs.test_ravelin import RAVELIN_OUTPUT
from results import kept_runs, measurements
from running import processor_time, watching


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


def keeping_nothing(arguments):
    """A measuring run's arguments with --no-save, and --no-compare unless it compares
    with a run of its own; another verb's as they are."""
    if arguments and arguments[0] in ("compare", "history"):
        return arguments
    verb = ("measure",) if arguments and arguments[0] == "measure" else ()
    asked = tuple(arguments[len(verb):])
    return (*verb, "--no-save", *(() if "--compare" in asked else ("--no-compare",)), *asked)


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
    admitted = description.expected_hand_offs(description.describe_machine(None)["hand_off_topology"])
    return GATE + "\n" + "69.4444\n" * (2 if admitted is None else sum(admitted))


# Cascane's CSV over a few sizes, from inside an L1 data cache to far past any L3.
CASCANE_OUTPUT = "bytes,ns_per_load,pages\n16384,1.50,small\n1048576,6.00,small\n1073741824,95.00,small\n"


def saved_run(path, run):
    with open(path, "w", encoding="utf-8") as file:
        json.dump(run, file)
    return path


class StandInRun(unittest.TestCase):
    """The tool run against stand-ins in a folder of its own."""
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)
        self.calls = os.path.join(self.directory, "calls")
        # Whatever a test runs keeps its runs in its own folder, never in the tree's.
        self.results = os.path.join(self.directory, "results")
        environment = mock.patch.dict(os.environ, {kept_runs.ENVIRONMENT_VARIABLE: self.results})
        environment.start()
        self.addCleanup(environment.stop)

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

    def measure(self, *arguments, stderr=None, machine=MACHINE, keep=False):
        """The tool's run; unless `keep`, with --no-save and --no-compare, as the run
        alone is what most tests look at."""
        if not keep:
            arguments = keeping_nothing(arguments)
        stdout, stderr = io.StringIO(), stderr or io.StringIO()
        with mock.patch.object(description, "describe_machine", return_value=machine), \
                mock.patch.object(configuration, "describe_configuration",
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


    def tool(self, *arguments, keep=False, **options):
        """The tool as a process of its own, as a user starts it; a run as measure()
        makes it, unless `keep`."""
        if not keep:
            arguments = keeping_nothing(arguments)
        return subprocess.Popen(
            [sys.executable, "-B", os.path.join(RUNNER_DIR, "suite_measure.py"), *arguments],
            **{"stdin": subprocess.DEVNULL, "stdout": subprocess.PIPE, "stderr": subprocess.PIPE,
               "text": True, **options})
