"""Meridel's CSV read by its contract, the rows over the cells on and off the
diagonal with their misplaced marks, its cells saved and read back, the heatmaps of
the picture and the page, and what Torvane's rows say on a machine of several nodes."""
import copy
import importlib.util
import json
import os
import shutil
import tempfile
import unittest

from programs import meridel, meridel_heatmap, torvane
from report import table
from report.test_table import MACHINE, result_of
from results import measurements, storage
from running.processes import ProgramRun

LF, CRLF = b"\n", b"\r\n"

HEADER = "processor_node,memory_node,latency_ns,read_mib_s,pages_on_node"
ONE_NODE = ["0,0,474.09,80417,1.000"]
# Two nodes with processors and memory and a memory-only node 2; node 1's own region
# lay partly elsewhere.
SEVERAL_NODES = ["0,0,90.00,40000,1.000", "1,0,140.00,20000,1.000",
                 "0,1,150.00,18000,1.000", "1,1,95.00,38000,0.612",
                 "0,2,250.00,9000,1.000", "1,2,260.00,8000,0.999"]
TWO_NODE_MACHINE = {**MACHINE, "numa_nodes": 3, "numa": {
    "nodes_per_package": 2, "distances": [[10, 21, 17], [21, 10, 28], [17, 28, 10]],
    "nodes": [{"node": 0, "processors": "0-3", "memory_bytes": 2**34},
              {"node": 1, "processors": "4-7", "memory_bytes": 2**34},
              {"node": 2, "processors": "", "memory_bytes": 2**36}]}}


def csv(rows, end=LF, header=HEADER):
    return b"".join(line.encode("ascii") + end for line in [header, *rows])


def cells_of(rows):
    return meridel.parse_meridel(csv(rows), LF)


def meridel_run(stdout, exit_status=0):
    return ProgramRun("Meridel", "/build/numa_matrix/Meridel", ["--quiet"], exit_status, stdout,
                      b"", 9.0)


def taken(*outputs, machine=MACHINE):
    """The run of a tool that ran Meridel once for each output: its rows summarised,
    its warnings and its saved cells."""
    rows, warnings, state = {}, [], {"runs": []}

    def row(make, *arguments):
        made = make(*arguments)
        return rows.setdefault(made["key"], made)

    errors = [meridel.take_meridel(meridel_run(stdout, status), None, state, row, warnings)
              for stdout, status in outputs]
    result = result_of(*(measurements.summarise(m, len(outputs)) for m in rows.values()),
                       repeat=len(outputs))
    result.update(machine=machine, warnings=warnings, numa_matrix=state["runs"])
    return result, errors


def row_of(result, key):
    return next(m for m in result["measurements"] if m["key"] == key)


class MeridelOutput(unittest.TestCase):
    def test_good_outputs(self):
        for end in (LF, CRLF):
            with self.subTest(end=end):
                cells = meridel.parse_meridel(csv(SEVERAL_NODES, end), end)
                self.assertEqual(len(cells), 6)
                self.assertEqual(cells[3], {"processor_node": 1, "memory_node": 1,
                                            "latency_ns": 95.0, "read_mib_s": 38000,
                                            "pages_on_node": 0.612})
        self.assertEqual(len(cells_of(ONE_NODE)), 1)
        # Nodes named by a list need not start at 0 nor follow on.
        self.assertEqual(len(cells_of(["2,3,90.00,1,1.000", "5,3,90.00,1,1.000"])), 2)

    def test_bad_outputs(self):
        def with_row(index, text):
            rows = list(SEVERAL_NODES)
            rows[index] = text
            return rows

        cases = [
            (b"", "printed nothing, not even its header"),
            (csv([]), "there is no cell"),
            (csv(ONE_NODE, header=HEADER.replace("pages_on_node", "pages")), "its header line"),
            (csv(ONE_NODE, CRLF), "stray line-end character"),
            (csv(["0,0,474.1,80417,1.000"]), "its line 2 '0,0,474.1,80417,1.000' is not a row"),
            (csv(["0,0,474.09,80417.5,1.000"]), "is not a row"),
            (csv(["0,0,474.09,80417,1.00"]), "is not a row"),
            (csv(["00,0,474.09,80417,1.000"]), "is not a row"),
            (csv(["0,0,474.09,80417,1.001"]), "more than all its pages"),
            (csv(["0,0,0.00,80417,1.000"]), "latency or a bandwidth of 0"),
            (csv(["0,0,474.09,0,1.000"]), "latency or a bandwidth of 0"),
            (csv(["0,0,474.09," + "9" * 41 + ",1.000"]), "far more than any figure"),
            # A cell missing, twice, out of Meridel's order, or of another node's list.
            (csv(SEVERAL_NODES[:5]), "5 cells where 2 processor nodes and 3 memory nodes make 6"),
            (csv(SEVERAL_NODES + SEVERAL_NODES[-1:]), "7 cells where"),
            (csv(with_row(1, "0,0,90.00,40000,1.000")),
             "its line 3 is processor node 0 on memory node 0, where processor node 1 on "
             "memory node 0 comes next"),
            (csv([SEVERAL_NODES[2], SEVERAL_NODES[3], SEVERAL_NODES[0], SEVERAL_NODES[1]]),
             "its line 2 is processor node 0 on memory node 1, where processor node 0 on "
             "memory node 0"),
            (csv(with_row(5, "0,2,260.00,8000,1.000")),
             "its line 7 is processor node 0 on memory node 2, where processor node 1 on "
             "memory node 2 comes next"),
        ]
        for stdout, message in cases:
            with self.subTest(stdout=stdout):
                with self.assertRaisesRegex(ValueError, message):
                    meridel.parse_meridel(stdout, LF)


class Rows(unittest.TestCase):
    def test_medians_on_and_off_the_diagonal_and_the_sum_of_the_local_bandwidths(self):
        values, misplaced = meridel.figures(cells_of(SEVERAL_NODES))
        self.assertEqual(values, {meridel.LOCAL_LATENCY: 92.5, meridel.REMOTE_LATENCY: 200.0,
                                  meridel.LOCAL_READ: 39000, meridel.REMOTE_READ: 13500,
                                  meridel.OWN_NODES_READ: 78000})
        # Node 1's own cell lay partly elsewhere: the rows made of local cells only.
        self.assertEqual({key for key, marked in misplaced.items() if marked},
                         {meridel.LOCAL_LATENCY, meridel.LOCAL_READ, meridel.OWN_NODES_READ})

    def test_one_node_has_no_remote_row_and_a_misplaced_cell_marks_its_rows_and_notes_why(self):
        placed = [line.replace("95.00,38000,0.612", "97.00,38000,1.000") for line in SEVERAL_NODES]
        result, errors = taken((csv(SEVERAL_NODES), 0), (csv(placed), 0))
        self.assertEqual(errors, [None, None])
        shown = table.render_table(result)
        self.assertRegex(shown, r"NUMA latency, local\s+ns\s+93\.00\s+92\.50\s+93\.50\s+"
                                r"<<< misplaced in 1 of 2 runs \(see the note\)\n")
        self.assertRegex(shown, r"NUMA latency, remote\s+ns\s+200\.00\s+200\.00\s+200\.00\s*\n")
        self.assertRegex(shown, r"Read bandwidth, every node's own memory\s+MiB/s\s+78000\s+78000"
                                r"\s+78000\s+<<< misplaced in 1 of 2")
        self.assertEqual(len(result["warnings"]), 1)
        self.assertIn("the cells of processor node 1 on memory node 1 (0.612 of its pages there)",
                      result["warnings"][0])
        for cause in ("memory policy", "automatic NUMA balancing", "a node too full"):
            self.assertIn(cause, result["warnings"][0])

        alone, _ = taken((csv(ONE_NODE), 0))
        shown = table.render_table(alone)
        for name in ("NUMA latency, remote", "NUMA read bandwidth, remote"):
            self.assertRegex(shown, rf"{name}\s+\S+\s+not measured on this topology")
        self.assertRegex(shown, r"NUMA read bandwidth, local\s+MiB/s\s+80417\s+80417\s+80417\s*\n")
        self.assertEqual(alone["warnings"], [])

    def test_a_failed_run_fails_every_row_and_keeps_no_cells(self):
        # Meridel could not have node 1's memory after printing node 0's column.
        result, errors = taken((csv(SEVERAL_NODES[:2]), 1))
        self.assertIn("Meridel failed: it ended with exit status 1", errors[0])
        self.assertEqual({m["status"] for m in result["measurements"]}, {measurements.FAILED})
        self.assertEqual(result["numa_matrix"], [])


class SavedCells(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def test_a_run_with_cells_loads_back_and_a_broken_section_is_refused(self):
        run, _ = taken((csv(SEVERAL_NODES), 0), (csv(SEVERAL_NODES), 0))
        path = os.path.join(self.directory, "numa.json")
        storage.save_run(run, path)
        self.assertEqual(storage.load_run(path), run)
        self.assertEqual(run["numa_matrix"][0]["cells"], cells_of(SEVERAL_NODES))

        def cell(edit):
            return lambda r: edit(r["numa_matrix"][0]["cells"][3])

        cases = [
            (lambda r: r.update(numa_matrix={}), "numa_matrix is {}, not a list"),
            (lambda r: r["numa_matrix"].append([]), r"numa_matrix\[2\] is \[\], not an object"),
            (lambda r: r["numa_matrix"][0].pop("program"), r"numa_matrix\[0\].program is missing"),
            (lambda r: r["numa_matrix"][0].update(cells=[]), "there is no cell"),
            (cell(lambda c: c.update(memory_node=-1)), r"cells\[3\].memory_node is -1, not a whole"),
            (cell(lambda c: c.update(processor_node=1.0)), r"cells\[3\].processor_node is 1.0"),
            (cell(lambda c: c.update(read_mib_s=0)), r"cells\[3\].read_mib_s is 0"),
            (cell(lambda c: c.update(latency_ns="95")), r"cells\[3\].latency_ns is \"95\""),
            (cell(lambda c: c.update(pages_on_node=1.5)), r"cells\[3\].pages_on_node is 1.5"),
            (cell(lambda c: c.pop("pages_on_node")), r"cells\[3\].pages_on_node is missing"),
            (cell(lambda c: c.update(memory_node=0)), r"cells\[3\] is processor node 1 on memory "
                                                      r"node 0, where processor node 1 on memory node 1"),
            (lambda r: r["measurements"][0]["repeats"][0].update(marks="misplaced"),
             r"measurements\[0\].repeats\[0\].marks is \"misplaced\", not a list"),
        ]
        for number, (edit, message) in enumerate(cases):
            with self.subTest(message=message):
                broken = copy.deepcopy(run)
                edit(broken)
                path = os.path.join(self.directory, f"broken{number}.json")
                with open(path, "w", encoding="utf-8") as file:
                    json.dump(broken, file)
                with self.assertRaisesRegex(ValueError, f"is not a whole saved run: "
                                                        f"(numa_matrix\\[0\\]\\.)?{message}"):
                    storage.load_run(path)


@unittest.skipUnless(importlib.util.find_spec("matplotlib"), "matplotlib is not installed")
class Heatmaps(unittest.TestCase):
    def test_the_median_cell_of_the_runs_and_the_page_part_with_the_distances(self):
        slower = [line.replace("90.00,40000", "110.00,30000") for line in SEVERAL_NODES]
        run, _ = taken((csv(SEVERAL_NODES), 0), (csv(slower), 0), (csv(SEVERAL_NODES), 0),
                       machine=TWO_NODE_MACHINE)
        rows, columns, cells, count = meridel_heatmap.matrix_of(run)
        self.assertEqual((rows, columns, count), ([0, 1], [0, 1, 2], 3))
        self.assertEqual(cells[0, 0], {"latency_ns": 90.0, "read_mib_s": 40000, "pages_on_node": 1.0})
        self.assertEqual(meridel_heatmap.marked(meridel_heatmap.matrix_of(run)), {(1, 1)})

        title, meaning, body = meridel_heatmap.page_section([run, result_of()], ["before", "after"])
        self.assertEqual(title, "NUMA matrices")
        self.assertIn("lower is better", meaning)
        self.assertEqual(body.count("<svg"), 2)
        self.assertIn(">node 2 (memory only)</text>", body)
        self.assertIn(">90</text>", body)  # the latency cell's value, in ns
        self.assertIn(">39.8</text>", body)  # 38000 MiB/s of node 1's own cell, in GB/s
        self.assertIn("processors of node 1, memory of node 1: 95.00 ns, 38000 MiB/s, 0.612 of "
                      "the pages on node 1, misplaced", body)
        self.assertEqual(body.count(f"stroke=\"{'#d62728'}\""), 2)  # in each map
        self.assertIn("<th>node 1</th><td class=\"number\">21</td><td class=\"number\">10</td>",
                      body)
        self.assertIsNone(meridel_heatmap.page_section([result_of()], ["a run without"]))

        without_distances, _ = taken((csv(ONE_NODE), 0))
        self.assertIn("no node distance table", meridel_heatmap.page_section(
            [without_distances], ["one node"])[2])

    def test_drawn_side_by_side_for_each_run_with_a_matrix(self):
        from report import picture

        run, _ = taken((csv(SEVERAL_NODES), 0), machine=TWO_NODE_MACHINE)
        self.assertEqual(len(meridel.PROGRAM.panels([run, result_of(), run], ["a", "b", "c"])), 4)
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        path = os.path.join(directory, "numa.png")
        picture.draw([run, result_of()], ["with", "without"], path)
        with open(path, "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")


class TorvaneOnSeveralNodes(unittest.TestCase):
    def test_the_note_beside_torvanes_rows_points_at_the_aggregate_of_the_matrix(self):
        read = measurements.new_measurement("read_bandwidth", "Read bandwidth", "MiB/s", "higher")
        measurements.record(read, value=40000)
        one_node = result_of(measurements.summarise(read, 1))
        self.assertEqual(torvane.node_note(one_node), [])
        self.assertNotIn("by its design", table.render_table(one_node))

        several = dict(one_node, machine=TWO_NODE_MACHINE)
        note, = torvane.node_note(several)
        self.assertIn("on 3 NUMA nodes: by its design the main thread fills the whole buffer", note)
        self.assertIn("--numa measures the machine's aggregate", note)

        with_matrix, _ = taken((csv(SEVERAL_NODES), 0), machine=TWO_NODE_MACHINE)
        with_matrix["measurements"].insert(0, one_node["measurements"][0])
        shown = table.render_table(with_matrix)
        self.assertIn("is the row \"Read bandwidth, every node's own memory\" from the NUMA "
                      "matrix: 78000 MiB/s.", shown)


if __name__ == "__main__":
    unittest.main()
