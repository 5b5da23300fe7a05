"""What the tool refuses before anything runs, and the command lines that need the machine's own
processors or libraries."""
import io
import os
import shutil
import stat
import subprocess
import sys
import unittest
from unittest import mock

import suite_measure
from fixtures.libraries import library_missing, needs_library
from fixtures.made_up import measurement, result_of, saved_form
from fixtures.whole_run import RUNNER_DIR, StandInRun, matplotlib_importable, saved_run
from programs import quarnel


class ToolCommandLine(StandInRun):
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
        curve = ("delay,load_threads,bandwidth_mib_s,latency_ns,pages_on_node\n0,7,80000,350.00,1.000\n"
                 "0,0,0,160.00,1.000\n")
        tool = self.tool(*self.stand_ins(), "--ballast", self.stand_in("Ballast", [curve]),
                         "--loaded", "--strides", "64", "--repeat", "2", "--quiet",
                         preexec_fn=lambda: os.sched_setaffinity(0, usable))
        table, errors = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 0, errors)
        first = str(usable[0])
        calls = self.logged_calls()
        self.assertEqual(calls.count(repr(["--quiet", "--processor", first])), 2)
        self.assertEqual(calls.count(repr(["--quiet", "--latency-processor", first, "--traffic", "read"])), 2)
        self.assertFalse(os.path.exists(os.path.join(self.directory, "Pellicot.count")))
        self.assertIn(f"available to the programs, from processor {first}, where the latency "
                      f"runs are pinned instead of processor 0)", table)
        self.assertRegex(table, r"\nHand-off, [a-z ]+ L3 group\s+ns\s+not measured: processor 0 is not one "
                                r"this process may use\n")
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
        earlier = saved_form(result_of(measurement(quarnel.latency_measurement, (64, 10), 1.0)))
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
                          ["--traffic", "write"], ["--loaded", "--traffic", "fast"],
                          ["--home-node", "1"], ["--matrix", "--home-node", "x"],
                          ["--matrix", "--home-node", "-1"], ["--matrix", "--home-node", "01"]):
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
