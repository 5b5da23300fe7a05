"""The whole tool against careless and hostile input, a table of cases for each kind of
harm: a finished run lost or the memory exhausted, a wrong result printed as right, a
failure reported as success, and the smaller edges. Each crafted file is small and made
here."""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import tracemalloc
import unittest
from unittest import mock

import programs
from fixtures.libraries import library_missing
from fixtures.made_up import measurement, result_of
from fixtures.meridel_output import ONE_NODE, SEVERAL_NODES, csv as meridel_csv
from fixtures.printed import block
from fixtures.processes import as_from_a_terminal, kill_if_running
from fixtures.stand_ins import write_program
from fixtures.whole_run import (CASCANE_OUTPUT, RAVELIN_OUTPUT, RUNNER_DIR, StandInRun,
                                matplotlib_importable, saved_run)
from machine import numbering
from programs import meridel_heatmap, pellicot, quarnel, torvane
from results import storage
from running import processes, processor_time, watching

SOURCE_DIR = os.path.dirname(RUNNER_DIR)

# Far less than any case here took before it was bounded (gigabytes).
MOST_MEMORY_BYTES = 64 << 20
# How long a hanging stand-in sleeps, and the test waits for it to have printed.
HANGS_SECONDS = 300


def repeats_of(*values):
    return [{"value": value, "flagged": False, "error": None} for value in values]


def edited(run, index, **fields):
    """A copy of the run with these fields of its measurement `index` replaced, and its
    summary that of the repeats it then has."""
    run = json.loads(json.dumps(run, default=storage.saved_form))
    row = run["measurements"][index]
    row.update(fields)
    values = [repeat["value"] for repeat in row["repeats"] if repeat.get("value") is not None]
    row["summary"] = {"count": len(values), "median": statistics.median(values) if values else None,
                      "min": min(values, default=None), "max": max(values, default=None)}
    return run


def quarnel_run():
    return result_of(measurement(quarnel.latency_measurement, (64, 10), 1.0, 2.0, 3.0),
                     measurement(pellicot.hand_off_measurement, ("other L3 group",), {}, {}, {}))


def matrix_run(cells):
    run = quarnel_run()
    run["numa_matrix"] = [{"program": "Meridel", "arguments": ["--quiet"], "pages": "small",
                           "cells": cells}]
    return run


def diagonal(count):
    """Cells of `count` nodes, each on its own memory alone: count x count pairs named."""
    return [{"processor_node": node, "memory_node": node, "latency_ns": 90.0, "read_mib_s": 40000,
             "pages_on_node": 1.0, "pages": "small"} for node in range(count)]


class LostRunsAndMemory(StandInRun):
    def compare_files(self, name, runs):
        files = [saved_run(os.path.join(self.directory, f"{name}-{index}.json"), run)
                 for index, run in enumerate(runs)]
        tracemalloc.start()
        try:
            status, text, errors = self.measure("compare", *files)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertLess(peak, MOST_MEMORY_BYTES)
        return status, text, errors

    def test_no_saved_file_loses_a_run_or_exhausts_the_memory(self):
        tiny = result_of(measurement(torvane.bandwidth_measurement, ("Write",), 5e-324, 5e-324, 5e-324))
        cases = [
            # (case, the runs compared, exit status, what it says)
            ("a baseline so small its per cent are infinite", [tiny, result_of(
                measurement(torvane.bandwidth_measurement, ("Write",), 40000, 41000, 42000))],
             0, "nothing to compare"),
            ("a row of more repeats than the tool makes",
             [edited(quarnel_run(), 0, repeats=repeats_of(*[2.0] * 1001)), quarnel_run()],
             2, r"measurements\[0\].repeats holds 1,001 repeats, more than the 1000 runs"),
            ("a matrix of a few diagonal cells naming many pairs", [matrix_run(diagonal(3000)), quarnel_run()],
             2, r"numa_matrix\[0\].cells\[1\] is processor node 1 on memory node 1, where processor "
                r"node 1 on memory node 0 comes next"),
            ("a repeat with no fields", [edited(quarnel_run(), 0, repeats=[{}, *repeats_of(2.0, 3.0)]),
                                         quarnel_run()],
             2, r"measurements\[0\].repeats\[0\] has no value"),
            ("a failed row whose repeats have no error",
             [edited(quarnel_run(), 1, repeats=[{"value": None, "flagged": False}] * 3, status="failed"),
              quarnel_run()],
             2, r"measurements\[1\].repeats\[0\] has no error"),
            ("a failed row none of whose repeats has an error",
             [edited(quarnel_run(), 0, status="failed"), quarnel_run()],
             2, r'measurements\[0\].status is "failed", but none of its repeats has an error'),
        ]
        for number, (name, runs, status, said) in enumerate(cases):
            with self.subTest(name):
                shown, text, errors = self.compare_files(number, runs)
                self.assertEqual(shown, status, errors)
                self.assertRegex(text + errors, said)
                self.assertNotIn("inf", text)
                self.assertNotIn("Traceback", errors)
                if status == 2:
                    # Refused before anything is measured, with --json too.
                    baseline = os.path.join(self.directory, f"{number}-0.json")
                    measured = self.measure(*self.stand_ins(), "--strides", "64", "--repeat", "1",
                                            "--compare", baseline, "--json",
                                            os.path.join(self.directory, "new.json"))
                    self.assertEqual(measured[0], 2)
                    self.assertEqual(self.logged_calls(), [])

        # Measured against the tiny baseline, the run is saved whole and its change is none.
        saved = os.path.join(self.directory, "measured.json")
        status, text, errors = self.measure(*self.stand_ins(), "--strides", "64", "--repeat", "1",
                                            "--compare", os.path.join(self.directory, "0-0.json"),
                                            "--json", saved)
        self.assertEqual(status, 0, errors)
        self.assertNotIn("inf", text)
        row = next(row for row in storage.load_run(saved, programs.ALL)["comparison"]["rows"]
                   if row["key"] == "write_bandwidth")
        self.assertEqual((row["changes"][0]["verdict"], row["changes"][0]["change_percent"]),
                         ("nothing to compare", None))

    def test_a_refused_thread_fails_that_programs_rows_and_the_run_goes_on(self):
        saved = os.path.join(self.directory, "run.json")
        with mock.patch.object(processes.threading.Thread, "start",
                               side_effect=RuntimeError("can't start new thread")):
            status, _, errors = self.measure(*self.stand_ins(), "--strides", "64", "--repeat", "2",
                                             "--quiet", "--json", saved)
        self.assertEqual(status, 1, errors)
        result = storage.load_run(saved, programs.ALL)
        self.assertFalse(result["interrupted"])
        self.assertEqual(len(result["runs"]), 12)
        # Every row that has a value by design failed; none was lost.
        self.assertEqual({m.status for m in result["measurements"]} - {"not measured"}, {"failed"})
        self.assertIn("Torvane failed: the tool could not start a thread to read its output or "
                      "watch its processors (can't start new thread", errors)

    def test_the_rows_printed_before_a_signal_are_kept(self):
        meridel = meridel_csv(SEVERAL_NODES[:3]).decode()
        ravelin = "".join(RAVELIN_OUTPUT.splitlines(keepends=True)[:6])
        cases = [
            # (program, its options, what it prints before it hangs, what is kept)
            ("Meridel", ["--numa"], meridel + "0,2,25",
             lambda result: result["numa_matrix"][-1]["cells"][2]["memory_node"] == 1
             and result["numa_matrix"][-1]["interrupted"] and len(result["numa_matrix"][-1]["cells"]) == 3),
            ("Ravelin", [], ravelin + "write,26",
             lambda result: len(result["bandwidth_by_size"]["runs"][-1]) == 5
             and result["bandwidth_by_size"]["interrupted"]),
        ]
        for program, options, printed, kept in cases:
            with self.subTest(program):
                saved = os.path.join(self.directory, f"{program}.json")
                flag = os.path.join(self.directory, f"{program}.printed")
                body = (f"sys.stdout.write({printed!r})\nsys.stdout.flush()\n"
                        f"open({flag!r}, 'w').close()\ntime.sleep({HANGS_SECONDS})")
                path = write_program(os.path.join(self.directory), f"{program}-hanging", body)
                tool = self.tool(*self.stand_ins(), f"--{program.lower()}", path, *options,
                                 "--strides", "64", "--repeat", "1", "--quiet", "--json", saved,
                                 preexec_fn=as_from_a_terminal)
                self.addCleanup(tool.wait)
                self.addCleanup(kill_if_running, tool.pid)
                # The stand-ins before it may take long on a busy machine.
                for _ in range(HANGS_SECONDS * 10):
                    if os.path.exists(flag) or tool.poll() is not None:
                        break
                    time.sleep(0.1)
                self.assertTrue(os.path.exists(flag), f"{program} never printed its rows")
                tool.send_signal(signal.SIGINT)
                _, errors = tool.communicate(timeout=120)
                self.assertEqual(tool.returncode, 130, errors)
                result = storage.load_run(saved, programs.ALL)
                self.assertTrue(kept(result), json.dumps(result.get("numa_matrix") or result["bandwidth_by_size"]))


def walk(ns):
    """Cascane's whole-set walk of the largest size of CASCANE_OUTPUT."""
    return f"bytes,ns_per_load,pages\n1073741824,{ns:.2f},small\n"


def translations(*walks):
    """Cascane's outputs of rounds whose whole-set walks take these times; its local walk
    of the largest size takes 95.00 ns in each."""
    return [output for ns in walks for output in (CASCANE_OUTPUT, walk(ns))]


class WrongResultsPrintedAsRight(StandInRun):
    def test_rows_that_are_differences_or_have_no_value_by_design_are_shown_as_they_are(self):
        saved = os.path.join(self.directory, "run.json")
        meridel = ["--meridel", self.stand_in("Meridel", [meridel_csv(ONE_NODE).decode("ascii")]), "--numa"]
        translation = "memory_address_translation"
        cases = [
            # (case, Cascane's outputs, options, row, its saved fields, its line in the table)
            ("a difference of 0.00 in every run settles", translations(95.0), ["--repeat", "auto:7"],
             translation, {"status": "ok", "settled": True, "repeat": 6},
             r"Address translation, per load\s+ns\s+0\.00\s+0\.00\s+0\.00$"),
            ("a difference about -0.50 is one figure", translations(94.48, 94.52, 94.5), ["--repeat", "3"],
             translation, {"status": "ok"}, r"Address translation, per load\s+ns\s+-0\.50\s+-0\.52\s+-0\.48$"),
            ("a difference that did not settle says why against its walk",
             translations(95, 105, 115, 95, 105, 115, 100), ["--repeat", "auto:7"],
             translation, {"status": "ok", "settled": False},
             r"Address translation, per load \(7 values, median 10\.00 ns, its 95% interval -10\.00 to "
             r"\+10\.00 ns of a walk of 105\.00 ns\)"),
            ("a row without a value by design keeps its reason until settled", [CASCANE_OUTPUT, walk(95.0)],
             ["--repeat", "auto:7", *meridel], "numa_latency_remote",
             {"status": "not measured", "repeat": 6},
             r"NUMA latency, remote\s+ns\s+not measured on this topology$"),
        ]
        for name, cascane, options, key, fields, line in cases:
            with self.subTest(name):
                status, table, errors = self.measure(*self.stand_ins(cascane=cascane), "--strides", "64",
                                                     "--quiet", "--json", saved, *options)
                self.assertEqual(status, 0, errors)
                row = next(m for m in storage.load_run(saved, programs.ALL)["measurements"] if m.key == key)
                self.assertEqual({field: row.to_json().get(field) for field in fields}, fields)
                self.assertRegex(table, re.compile(line, re.MULTILINE))

        # A change from -0.50 to +0.50 ns is a change of 1 ns for the worse.
        first = os.path.join(self.directory, "first.json")
        self.measure(*self.stand_ins(cascane=translations(94.5)), "--strides", "64", "--repeat", "3",
                     "--json", first)
        status, table, errors = self.measure(*self.stand_ins(cascane=translations(95.5)), "--strides", "64",
                                             "--repeat", "3", "--compare", first, "--json", saved)
        self.assertEqual(status, 0, errors)
        self.assertRegex(block(table, "Address translation, per load")[1],
                         r"^0\.50 \(0\.50\.\.0\.50\)\s+\+1\.00 ns  worse, beyond the spread$")
        change = next(row for row in storage.load_run(saved, programs.ALL)["comparison"]["rows"]
                      if row["key"] == translation)["changes"][0]
        self.assertEqual((change["change_ns"], change["change_percent"]), (1.0, None))


class FailureReportedAsSuccess(StandInRun):
    @unittest.skipUnless(os.path.exists("/dev/full"), "writes to /dev/full")
    def test_a_table_or_run_that_could_not_be_written_fails_and_says_so(self):
        saved = os.path.join(self.directory, "run.json")
        compared = [saved_run(os.path.join(self.directory, f"{name}.json"), quarnel_run())
                    for name in ("first", "second")]
        measuring = [*self.stand_ins(), "--strides", "64", "--repeat", "1", "--quiet"]
        cases = [
            # (command, exit status, what it says)
            (["compare", *compared], 2, "suite_measure: cannot write standard output: No space left on device"),
            ([*measuring, "--json", saved], 2, "suite_measure: cannot write standard output: No space left on device"),
            ([*measuring, "--json", "-"], 2, "suite_measure: cannot save standard output: No space left on device"),
        ]
        for arguments, status, said in cases:
            with self.subTest(arguments=arguments[:2] + arguments[-2:]), open("/dev/full", "w") as full:
                tool = self.tool(*arguments, stdout=full)
                _, errors = tool.communicate(timeout=120)
                self.assertEqual(tool.returncode, status, errors)
                self.assertIn(said + "\n", errors)
                self.assertNotIn("Exception", errors)
        # The run was saved before its table was lost.
        self.assertFalse(storage.load_run(saved, programs.ALL)["interrupted"])


def full_matrix(nodes):
    """Every cell of a machine of `nodes` nodes, memory node by memory node."""
    return [{"processor_node": row, "memory_node": column, "latency_ns": 90.0 + row + column,
             "read_mib_s": 40000, "pages_on_node": 1.0, "pages": "small"}
            for column in range(nodes) for row in range(nodes)]


class SmallerEdges(StandInRun):
    def test_each_smaller_edge_holds(self):
        cases = [
            ("a process name of escape sequences is escaped in the busy-processor note",
             self.escaped_process_name),
            ("scripts/measure compare makes no build folder", self.compare_without_a_build_folder),
            ("the picture is drawn without a home folder", self.picture_without_a_home),
            ("Meridel's run record names the processors of its streams", self.meridel_watched),
            ("the heatmaps of 64 nodes label every fourth node", self.heatmap_of_many_nodes),
        ]
        for name, case in cases:
            with self.subTest(name):
                case()

    def escaped_process_name(self):
        thread = processor_time.ThreadTime(process=4242, name="x", seconds=5.0, processor=3)
        with mock.patch.object(processor_time, "read_text", return_value="\x1b[1A\x1b[2Kspin\n"):
            named = watching.busiest_process({}, {(4242, 1): thread}, 3, os.getpid())
        self.assertEqual(named, "pid 4242 (\\x1b[1A\\x1b[2Kspin)")
        note = watching.busy_lines({3: (0.9, named)}, {3: ["Cascane"]})[0]
        self.assertNotRegex(note, "[\x00-\x1f\x7f]")

    def compare_without_a_build_folder(self):
        # The tree itself, but for a build folder and an install-deps that finds nothing missing.
        tree = os.path.join(self.directory, "tree")
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", "measure"), os.path.join(tree, "scripts"))
        write_program(os.path.join(tree, "scripts"), "install-deps", "")
        linked = [name for name in os.listdir(SOURCE_DIR) if name not in ("scripts", "build", ".git")]
        for name in linked:
            os.symlink(os.path.join(SOURCE_DIR, name), os.path.join(tree, name))
        runs = [saved_run(os.path.join(self.directory, f"{name}.json"), quarnel_run())
                for name in ("first", "second")]
        done = subprocess.run([os.path.join(tree, "scripts", "measure"), "compare", *runs],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("2 runs side by side", done.stdout)
        self.assertEqual(sorted(os.listdir(tree)), sorted(linked + ["scripts"]))

    def picture_without_a_home(self):
        if not matplotlib_importable():
            self.skipTest(library_missing("matplotlib"))
        runs = [saved_run(os.path.join(self.directory, f"{name}.json"), quarnel_run())
                for name in ("first", "second")]
        picture = os.path.join(self.directory, "runs.png")
        # HOME unset for a user whom the password database does not know.
        started = ("import pwd, runpy, sys\n"
                   "def unknown(uid): raise KeyError(uid)\n"
                   "pwd.getpwuid = unknown\n"
                   f"sys.argv = ['suite_measure.py', 'compare', *{runs!r}, '--plot', {picture!r}]\n"
                   f"runpy.run_path({os.path.join(RUNNER_DIR, 'suite_measure.py')!r}, run_name='__main__')\n")
        scratch = os.path.join(self.directory, "scratch")
        os.mkdir(scratch)
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("HOME", "MPLCONFIGDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME")}
        done = subprocess.run([sys.executable, "-B", "-c", started], capture_output=True, text=True,
                              timeout=300, env={**environment, "TMPDIR": scratch})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, f"Drew the picture in {picture}.\n")
        self.assertEqual(os.listdir(scratch), [], "matplotlib's folder for the run is removed")

    def meridel_watched(self):
        saved = os.path.join(self.directory, "watched.json")
        meridel = self.stand_in("Meridel", [meridel_csv(ONE_NODE).decode("ascii")])
        status, _, errors = self.measure(*self.stand_ins(), "--meridel", meridel, "--numa", "--strides", "64",
                                         "--repeat", "1", "--quiet", "--json", saved)
        self.assertEqual(status, 0, errors)
        (run,) = [run for run in storage.load_run(saved, programs.ALL)["runs"] if run["program"] == "Meridel"]
        self.assertEqual([watched["processor"] for watched in run["watched"]], numbering.usable_processors())

    def heatmap_of_many_nodes(self):
        if not matplotlib_importable():
            self.skipTest(library_missing("matplotlib"))
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
        run = matrix_run(full_matrix(64))
        (matrix, kind), *_ = meridel_heatmap.maps_of(run)
        figure, axes = pyplot.subplots()
        self.addCleanup(pyplot.close, figure)
        meridel_heatmap.draw_panel(axes, matrix, kind, "64 nodes", {})
        for ticks in (axes.get_xticklabels(), axes.get_yticklabels()):
            self.assertEqual([tick.get_text() for tick in ticks], [f"node {node}" for node in range(0, 64, 4)])


if __name__ == "__main__":
    unittest.main()
