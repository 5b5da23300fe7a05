"""Ballast's CSV read by its contract, the rows it fills, its curves saved and read
back, and the latency-against-bandwidth panel."""
import copy
import json
import os
import shutil
import tempfile
import unittest
from unittest import mock

import programs
from machine import memory_nodes
from programs import ballast
from fixtures.ballast_output import CRLF, LF, RECORDED_ROWS, csv, recorded_points, run_with_curves
from fixtures.libraries import needs_library
from fixtures import made_up
from fixtures.made_up import result_of
from fixtures.rows import FilledRows
from results import measurements, storage
from running import processes


class BallastOutput(unittest.TestCase):
    def test_good_outputs(self):
        for end in (LF, CRLF):
            with self.subTest(end=end):
                points = ballast.parse_ballast(csv(RECORDED_ROWS, end), end)
                self.assertEqual(len(points), 4)
                self.assertEqual(points[1], {"delay": 19, "load_threads": 14, "bandwidth_mib_s": 86002,
                                             "latency_ns": 301.5, "pages_on_node": 0.998})
        # A machine of one processor has no load thread: the idle point alone.
        self.assertEqual(len(ballast.parse_ballast(csv(["0,0,0,95.00,1.000"]), LF)), 1)

    def test_bad_outputs(self):
        cases = [
            (b"", "printed nothing, not even its header"),
            (csv([]), "no point at all"),
            (csv(RECORDED_ROWS, header="delay,threads,bandwidth,latency"), "its header line"),
            (csv(RECORDED_ROWS, CRLF), "stray line-end character"),
            (csv(["0,14,85210,352.2,1.000", "0,0,0,161.47,1.000"]), "its line 2 '0,14,85210,352.2,1.000' is not a row"),
            (csv(["0,14,85210,352.18", "0,0,0,161.47"]), "its line 2 '0,14,85210,352.18' is not a row"),
            (csv(["0,14,85210,352.18,1.500", "0,0,0,161.47,1.000"]), "more than all of its pages"),
            (csv(["0,14,85210.5,352.18,1.000", "0,0,0,161.47,1.000"]), "is not a row"),
            (csv(["0,14,-5,352.18,1.000", "0,0,0,161.47,1.000"]), "is not a row"),
            (csv(["0,14,085210,352.18,1.000", "0,0,0,161.47,1.000"]), "is not a row"),
            (csv(["0,14,85210,0.00,1.000", "0,0,0,161.47,1.000"]), "has a latency of 0.00 ns"),
            (csv(["0,14," + "9" * 401 + ",352.18,1.000", "0,0,0,161.47,1.000"]), "far more than any figure"),
            (csv(["0,14,85210,10000000000000000.00,1.000", "0,0,0,161.47,1.000"]), "beyond"),
            (csv(RECORDED_ROWS[:3]), "its line 4 is not the idle point"),
            (csv(["0,0,0,161.47,1.000", "0,0,0,161.47,1.000"]), "its line 2 has no load threads"),
            (csv(["0,14,85210,352.18,1.000", "0,0,7,161.47,1.000"]), "its line 3 is not the idle point"),
        ]
        for output, message in cases:
            with self.subTest(output=output):
                with self.assertRaisesRegex(ValueError, message):
                    ballast.parse_ballast(output, LF)


class Rows(unittest.TestCase):
    def test_idle_and_peak_figures(self):
        self.assertEqual(ballast.figures(recorded_points()),
                         {"loaded_latency_idle": 161.47, "loaded_latency_at_peak": 301.5,
                          "loaded_peak_bandwidth": 86002})
        # Of two points with the same bandwidth, the first run is the peak.
        tied = ballast.parse_ballast(csv(["0,2,900,200.00,1.000", "9,2,900,150.00,1.000", "0,0,0,90.00,1.000"]),
                                     LF)
        self.assertEqual(ballast.figures(tied)["loaded_latency_at_peak"], 200.0)
        idle_only = ballast.parse_ballast(csv(["0,0,0,95.00,1.000"]), LF)
        self.assertEqual(ballast.figures(idle_only), {"loaded_latency_idle": 95.0})


class SavedCurves(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def test_a_run_with_curves_loads_back_and_a_broken_curve_is_refused(self):
        run = run_with_curves(recorded_points())
        run["measurements"] = [made_up.measurement(measurements.new_measurement, (key, name, unit, better), value)
                               for (key, name, unit, better), value in zip(ballast.ROWS, (161.47, 301.5, 86002))]
        path = os.path.join(self.directory, "loaded.json")
        storage.save_run(run, path)
        self.assertEqual(storage.run_text(storage.load_run(path, programs.ALL)), storage.run_text(run))
        # A run saved before the points had the share of their pages on the node.
        older = copy.deepcopy(run)
        for point in older["loaded_latency"][0]["points"]:
            del point["pages_on_node"]
        storage.save_run(older, path)
        self.assertEqual(storage.run_text(storage.load_run(path, programs.ALL)), storage.run_text(older))

        def broken(edit):
            changed = copy.deepcopy(run)
            edit(changed)
            return changed

        cases = [
            (lambda r: r.update(loaded_latency={}), "loaded_latency is {}, not a list"),
            (lambda r: r["loaded_latency"].append(3), r"loaded_latency\[1\] is 3, not an object"),
            (lambda r: r["loaded_latency"][0].pop("program"), r"loaded_latency\[0\].program is missing"),
            (lambda r: r["loaded_latency"][0].update(points=[]), "no point at all"),
            (lambda r: r["loaded_latency"][0]["points"][1].update(delay=-1),
             r"loaded_latency\[0\].points\[1\].delay is -1, not a whole number"),
            (lambda r: r["loaded_latency"][0]["points"][1].update(bandwidth_mib_s=1.5),
             r"points\[1\].bandwidth_mib_s is 1.5"),
            (lambda r: r["loaded_latency"][0]["points"][0].update(latency_ns=0),
             r"points\[0\].latency_ns is 0, not a positive number"),
            (lambda r: r["loaded_latency"][0]["points"][0].update(latency_ns="352.18"),
             r"points\[0\].latency_ns is \"352.18\""),
            (lambda r: r["loaded_latency"][0]["points"].pop(), r"points\[2\] is not the idle point"),
            (lambda r: r["loaded_latency"][0]["points"][1].update(pages_on_node=1.2),
             r"points\[1\].pages_on_node is 1.2, not a share from 0 to 1"),
            (lambda r: r["loaded_latency"][0]["points"][1].update(pages_on_node="1"),
             r"points\[1\].pages_on_node is \"1\""),
        ]
        for number, (edit, message) in enumerate(cases):
            with self.subTest(message=message):
                path = os.path.join(self.directory, f"broken{number}.json")
                with open(path, "w", encoding="utf-8") as file:
                    json.dump(broken(edit), file, default=storage.saved_form)
                with self.assertRaisesRegex(ValueError, f"is not a whole saved run: (loaded_latency\\[0\\]\\.)?{message}"):
                    storage.load_run(path, programs.ALL)


class Curve(unittest.TestCase):
    def test_the_median_per_point_of_the_runs_with_the_same_delays(self):
        def changed(latency_added, bandwidth_times):
            return [dict(point, latency_ns=point["latency_ns"] + latency_added,
                         bandwidth_mib_s=point["bandwidth_mib_s"] * bandwidth_times) for point in recorded_points()]

        # A run cut to other delays is left out rather than paired with the wrong points.
        other = ballast.parse_ballast(csv(["7,14,1000,300.00,1.000", "0,0,0,150.00,1.000"]), LF)
        bandwidths, latencies = ballast.curve(
            run_with_curves(recorded_points(), changed(40, 3), changed(80, 2), other))
        self.assertEqual(latencies, [392.18, 341.5, 211.04, 201.47])
        self.assertEqual(bandwidths, [mib * 2 * measurements.MIB_PER_S_TO_GB_PER_S for mib in (85210, 86002, 160, 0)])
        self.assertEqual(ballast.curve(result_of()), ([], []))

    @needs_library("matplotlib")
    def test_drawn_for_runs_with_and_without_a_curve(self):
        from report import picture as plot

        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        picture = os.path.join(directory, "curve.png")
        plot.draw([run_with_curves(recorded_points()), result_of()], ["before", "after"], picture, programs.PICTURE)
        with open(picture, "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertIn(ballast.PROGRAM, programs.PICTURE)
        self.assertEqual(len(ballast.PROGRAM.panels([run_with_curves(recorded_points())], ["run"])), 1)
        self.assertEqual(ballast.PROGRAM.panels([result_of()], ["run"]), [])


if __name__ == "__main__":
    unittest.main()


class CurvePerNode(unittest.TestCase):
    """--loaded --numa on a made-up record: nodes 0 and 1 with processors, node 2 with
    memory alone, node 3 with neither."""
    MACHINE = {"first_usable_processor": 0, "numa": {"nodes": [
        {"node": 0, "processors": "0-3", "memory_bytes": 1 << 34},
        {"node": 1, "processors": "4-7", "memory_bytes": 1 << 34},
        {"node": 2, "processors": "", "memory_bytes": 1 << 32},
        {"node": 3, "processors": "", "memory_bytes": 0}]}}

    def state(self, numa=True):
        options = type("Options", (), {"traffic": "read", "numa": numa})()
        with mock.patch("os.sched_getaffinity", return_value=set(range(8)), create=True), \
                mock.patch.object(memory_nodes.numbering, "programs_number", side_effect=lambda p: p):
            return ballast.start(options, self.MACHINE)

    def test_one_run_per_memory_node_from_the_first_nodes_processors(self):
        state = self.state()
        self.assertEqual([step.arguments for step in ballast.steps(state)], [
            ["--quiet", "--latency-processor", "0", "--traffic", "read", "--memory-node", str(node),
             "--load-processors", "1,2,3"] for node in (0, 1, 2)])
        self.assertEqual([ballast.step_text(step) for step in ballast.steps(state)][2],
                         "Ballast, latency under read load, memory of node 2")
        made = FilledRows()
        ballast.add_rows(state, made.row)
        rows = made.measured()
        self.assertEqual([rows[key].name for key in sorted(rows, key=ballast.row_place)][3:6],
                         ["Loaded latency, node 1, idle", "Loaded latency, node 1, at peak load",
                          "Peak load bandwidth, node 1"])
        self.assertEqual(len(rows), 9)
        # Without --numa, the plain curve as before.
        self.assertEqual([step.arguments for step in ballast.steps(self.state(numa=False))],
                         [["--quiet", "--latency-processor", "0", "--traffic", "read"]])

    def test_each_nodes_run_fills_its_rows_and_its_curve_is_saved_with_its_node(self):
        state = self.state()
        step = ballast.steps(state)[2]
        rows, warnings = FilledRows(), []
        run = processes.ProgramRun("Ballast", "/bin/Ballast", step.arguments, 0, csv(RECORDED_ROWS), b"", 1.0)
        self.assertIsNone(ballast.take_ballast(run, step, state["curves"], rows.row, warnings))
        self.assertEqual(rows.measured()["loaded_latency_idle_node2"].repeats[0].value, 161.47)
        self.assertEqual(rows.measured()["loaded_peak_bandwidth_node2"].repeats[0].value, 86002)
        self.assertEqual(state["curves"][0]["memory_node"], 2)
        self.assertTrue(ballast.DECLARATION.memory_bandwidth("loaded_peak_bandwidth_node2"))
        saved = run_with_curves(recorded_points())
        saved["loaded_latency"].append(dict(state["curves"][0]))
        ballast.check_section(saved["loaded_latency"])
        self.assertEqual(ballast.curve_nodes(saved), [None, 2])
        self.assertEqual(ballast.curve(saved, 2), ballast.curve(saved))
        saved["loaded_latency"][1]["memory_node"] = "2"
        with self.assertRaisesRegex(ValueError, r"memory_node is \"2\""):
            ballast.check_section(saved["loaded_latency"])
