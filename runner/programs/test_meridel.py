"""Meridel's rows over the cells on and off the diagonal with their misplaced and
disturbed marks, its runs on huge pages and of other traffic (--mixes), the heatmaps
of the picture and the page, and what Torvane's rows say on a machine of several
nodes."""
import argparse
import importlib.util
import os
import re
import shutil
import tempfile
import unittest

import programs
from programs import meridel, meridel_heatmap, torvane
from report import heatmap, table
from fixtures import made_up
from fixtures.made_up import MACHINE, result_of
from fixtures.meridel_output import (HUGE_PAGES, ONE_NODE, REFUSED, SEVERAL_NODES, TWO_NODE_MACHINE, cells_of,
                                     csv, of_traffic, taken)
from results import measurements


NO_HUGE_PAGES = {"huge_pages": {"sizes": [{"page_bytes": 2 << 20, "total": 0, "free": 0}]},
                 "transparent_huge_pages": "madvise"}


def row_of(result, key):
    return next(m for m in result["measurements"] if m.key == key)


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
        shown = table.render_table(result, programs.ALL)
        self.assertRegex(shown, r"NUMA latency, local\s+ns\s+93\.00\s+92\.50\s+93\.50\s+"
                                r"<<< misplaced in 1 of 2 runs \(see the note\)\n")
        self.assertRegex(shown, r"NUMA latency, remote\s+ns\s+200\.00\s+200\.00\s+200\.00\s*\n")
        self.assertRegex(shown, r"Read bandwidth, every node's own memory\s+MiB/s\s+78000\s+78000"
                                r"\s+78000\s+<<< misplaced in 1 of 2")
        self.assertEqual(len(result["warnings"]), 1)
        self.assertIn("the cells of processor node 1 on memory node 1 (0.612 of its pages there)",
                      result["warnings"][0])
        # Meridel binds strictly: no memory policy of the tool's can misplace a page.
        for cause in ("a node too full", "automatic NUMA balancing moving its pages after they were placed"):
            self.assertIn(cause, result["warnings"][0])
        self.assertNotIn("numactl", result["warnings"][0])

        alone, _ = taken((csv(ONE_NODE), 0))
        shown = table.render_table(alone, programs.ALL)
        for name in ("NUMA latency, remote", "NUMA read bandwidth, remote"):
            self.assertRegex(shown, rf"{name}\s+\S+\s+not measured on this topology")
        self.assertRegex(shown, r"NUMA read bandwidth, local\s+MiB/s\s+80417\s+80417\s+80417\s*\n")
        self.assertEqual(alone["warnings"], [])

    def test_a_cell_is_misplaced_below_0_950_of_its_pages_on_its_node_and_not_at_it(self):
        for on_node, misplaced in [("0.949", True), ("0.950", False), ("0.951", False), ("1.000", False),
                                   ("0.000", True)]:
            with self.subTest(on_node=on_node):
                result, errors = taken((csv([f"0,0,read,474.09,80417,{on_node},small"]), 0))
                self.assertEqual(errors, [None])
                marked = {m.key for m in result["measurements"] if meridel.MISPLACED in measurements.marks_of(m)}
                self.assertEqual(bool(marked), misplaced, marked)
                self.assertEqual(bool(result["warnings"]), misplaced, result["warnings"])

    def test_fewer_nodes_than_the_machine_has_give_no_sum_and_say_so(self):
        # Under numactl --cpunodebind=1 on four nodes with processors: node 1's row alone.
        four_nodes = {**MACHINE, "numa_nodes": 4, "numa": {"nodes_per_package": None, "distances": None, "nodes": [
            {"node": node, "processors": f"{4 * node}-{4 * node + 3}", "memory_bytes": 2**34} for node in range(4)]}}
        one_row = ["1,0,read,140.00,20000,1.000,small", "1,1,read,95.00,38000,1.000,small",
                   "1,2,read,150.00,18000,1.000,small", "1,3,read,160.00,17000,1.000,small"]
        # (machine, rows, the sum's value, what the table says of it, whether a note says so)
        cases = [(four_nodes, one_row, None, "1 of 4 nodes measured (node 1, whose processors this tool may "
                                             "use), not every node", True),
                 # A node of memory alone has no row to give: both of those with processors ran.
                 (TWO_NODE_MACHINE, SEVERAL_NODES, 78000, "78000", False),
                 # Without the record's nodes, the count of nodes with processors tells.
                 ({**MACHINE, "numa_nodes": 2}, ONE_NODE, None, "1 of 2 nodes measured (node 0", True)]
        for machine, rows, value, shown, noted in cases:
            with self.subTest(nodes=machine["numa_nodes"], rows=len(rows)):
                result, errors = taken((csv(rows), 0), machine=machine)
                self.assertEqual(errors, [None])
                own = row_of(result, meridel.OWN_NODES_READ)
                self.assertEqual(own.summary.median, value)
                self.assertRegex(table.render_table(result, programs.ALL),
                                 rf"Read bandwidth, every node's own memory\s+MiB/s\s+{re.escape(shown)}")
                self.assertEqual(any("has no value" in note for note in result["warnings"]), noted)
                # The rows of medians keep their figures.
                self.assertIsNotNone(row_of(result, meridel.LOCAL_LATENCY).summary.median)
        result, _ = taken((csv(one_row), 0), machine=four_nodes)
        note = next(note for note in result["warnings"] if "has no value" in note)
        self.assertIn("Meridel measured from 1 of the machine's 4 nodes with processors (node 1)", note)
        result["measurements"].insert(0, made_up.measurement(
            measurements.new_measurement, ("read_bandwidth", "Read bandwidth", "MiB/s", "higher"), 40000))
        torvanes_note, = torvane.node_note(result)
        self.assertIn("has no value here: 1 of 4 nodes measured", torvanes_note)
        self.assertNotIn("is the machine's aggregate", torvanes_note)

    def test_a_failed_run_fails_every_row_and_keeps_no_cells(self):
        # Meridel could not have node 1's memory after printing node 0's column.
        result, errors = taken((csv(SEVERAL_NODES[:2]), 1))
        self.assertIn("Meridel failed: it ended with exit status 1", errors[0])
        self.assertEqual({m.status for m in result["measurements"]}, {measurements.FAILED})
        self.assertEqual(result["numa_matrix"], [])


class DisturbedCells(unittest.TestCase):
    def test_a_disturbed_cell_marks_the_rows_made_of_it_and_the_note_names_it(self):
        marked = list(SEVERAL_NODES)
        marked[1] += ",disturbed,0.51"  # processor node 1 on memory node 0: remote
        result, errors = taken((csv(marked), 0), (csv(SEVERAL_NODES), 0))
        self.assertEqual(errors, [None, None])
        self.assertEqual({m.key: measurements.disturbed_runs(m) for m in result["measurements"]},
                         {meridel.LOCAL_LATENCY: 0, meridel.REMOTE_LATENCY: 1, meridel.LOCAL_READ: 0,
                          meridel.REMOTE_READ: 1, meridel.OWN_NODES_READ: 0})
        self.assertRegex(table.render_table(result, programs.ALL), r"NUMA latency, remote\s+ns\s+200\.00\s+200\.00"
                                                     r"\s+200\.00\s+<<< disturbed in 1 of 2 runs")
        self.assertIn("Meridel's cells of processor node 1 on memory node 0 (51%) never had their "
                      "processors to themselves", "\n".join(result["warnings"]))


class HugePages(unittest.TestCase):
    def test_both_gives_the_latency_rows_of_huge_pages_beside_the_small_ones(self):
        result, errors = taken((csv(SEVERAL_NODES), 0), (csv(HUGE_PAGES), 0), pages="both")
        self.assertEqual(errors, [None, None])
        self.assertEqual([run["arguments"] for run in result["numa_matrix"]],
                         [["--quiet"], ["--quiet", "--pages", "huge"]])
        self.assertEqual([run["pages"] for run in result["numa_matrix"]], ["small", "huge"])
        self.assertEqual({cell["pages"] for cell in result["numa_matrix"][1]["cells"]}, {"huge"})
        self.assertEqual([(m.key, m.name, m.summary.median) for m in result["measurements"]], [
            (meridel.LOCAL_LATENCY, "NUMA latency, local", 92.5),
            (meridel.REMOTE_LATENCY, "NUMA latency, remote", 200.0),
            ("numa_latency_local_huge", "NUMA latency, local (huge pages)", 93.0),
            ("numa_latency_remote_huge", "NUMA latency, remote (huge pages)", 200.5),
            (meridel.LOCAL_READ, "NUMA read bandwidth, local", 39000),
            (meridel.REMOTE_READ, "NUMA read bandwidth, remote", 13500),
            (meridel.OWN_NODES_READ, "Read bandwidth, every node's own memory", 78000)])
        # Node 1's own region lay partly elsewhere on huge pages too.
        self.assertEqual(measurements.marks_of(row_of(result, "numa_latency_local_huge")),
                         {meridel.MISPLACED: 1})

    def test_huge_pages_refused_beside_small_ones_say_why_and_a_failed_run_fails_its_rows(self):
        machine = {**TWO_NODE_MACHINE, **NO_HUGE_PAGES}
        result, errors = taken((csv(SEVERAL_NODES), 0), (csv(REFUSED), 0), machine=machine,
                               pages="both")
        self.assertEqual(errors, [None, None])
        why = ("no huge pages could be had: no reserved 2 MiB page is free (0 reserved, "
               "vm.nr_hugepages), and a region bound to a node takes reserved ones only")
        shown = table.render_table(result, programs.ALL)
        for name in ("NUMA latency, local (huge pages)", "NUMA latency, remote (huge pages)"):
            self.assertRegex(shown, rf"{re.escape(name)}\s+ns\s+{re.escape(why)}\n")
        self.assertNotIn("got small pages", shown)
        self.assertEqual(row_of(result, meridel.LOCAL_LATENCY).status, measurements.OK)
        self.assertEqual(row_of(result, "numa_latency_local_huge").status, measurements.NOT_MEASURED)

        result, errors = taken((csv(SEVERAL_NODES), 0), (csv(HUGE_PAGES[:2]), 1), pages="both")
        self.assertIsNone(errors[0])
        self.assertIn("Meridel failed", errors[1])
        self.assertEqual({m.key: m.status for m in result["measurements"]
                          if m.status != measurements.OK},
                         {key: measurements.FAILED for key in meridel.HUGE_KEYS})

    def test_huge_pages_alone_name_every_row_so_and_note_the_nodes_that_got_small_ones(self):
        result, errors = taken((csv(REFUSED), 0), pages="huge")
        self.assertEqual(errors, [None])
        self.assertEqual(result["numa_matrix"][0]["arguments"], ["--quiet", "--pages", "huge"])
        self.assertEqual([m.key for m in result["measurements"]], meridel.KEYS)
        self.assertEqual({m.name.endswith(" (huge pages)") for m in result["measurements"]}, {True})
        self.assertEqual(row_of(result, meridel.LOCAL_LATENCY).summary.median, 93.0)
        self.assertIn("Meridel asked for huge pages and got small pages on memory node 1; its rows "
                      "made of those cells are of small pages.", result["warnings"])


# Node 1's own region lay partly elsewhere in every run; the copy run's node 0 to node 1
# never had its processors to itself.
WRITES = [line.replace("0,40000,", "0,30000,").replace("0,18000,", "0,12000,")
          for line in of_traffic(SEVERAL_NODES, "write")]
COPIES = [line + (",disturbed,0.40" if line.startswith("0,1,") else "") for line in of_traffic(SEVERAL_NODES, "copy")]


class Mixes(unittest.TestCase):
    def test_each_round_runs_the_mixes_after_the_reads_on_the_first_pages_asked_for(self):
        for pages, arguments in (("small", [[], ["--traffic", "write"], ["--traffic", "copy"]]),
                                 ("both", [[], ["--pages", "huge"], ["--traffic", "write"], ["--traffic", "copy"]]),
                                 ("huge", [["--pages", "huge"], ["--traffic", "write", "--pages", "huge"],
                                           ["--traffic", "copy", "--pages", "huge"]])):
            with self.subTest(pages=pages):
                state = meridel.PROGRAM.start(argparse.Namespace(pages=pages, mixes=True), MACHINE)
                self.assertEqual([step.arguments for step in meridel.PROGRAM.steps(state)],
                                 [["--quiet", *each] for each in arguments])

    def test_the_write_and_copy_rows_follow_the_reads_with_their_marks_and_the_latency_is_the_reads(self):
        result, errors = taken((csv(SEVERAL_NODES), 0), (csv(WRITES), 0), (csv(COPIES), 0), mixes=True)
        self.assertEqual(errors, [None, None, None])
        self.assertEqual([(m.key, m.name, m.summary.median) for m in result["measurements"]][4:], [
            (meridel.OWN_NODES_READ, "Read bandwidth, every node's own memory", 78000),
            ("numa_write_bandwidth_local", "NUMA write bandwidth, local", 34000),
            ("numa_write_bandwidth_remote", "NUMA write bandwidth, remote", 10500),
            ("numa_copy_bandwidth_local", "NUMA copy bandwidth, local", 39000),
            ("numa_copy_bandwidth_remote", "NUMA copy bandwidth, remote", 13500)])
        self.assertEqual(row_of(result, meridel.LOCAL_LATENCY).summary.median, 92.5)
        self.assertEqual(measurements.marks_of(row_of(result, "numa_write_bandwidth_local")), {meridel.MISPLACED: 1})
        self.assertEqual({m.key: measurements.disturbed_runs(m) for m in result["measurements"]
                          if measurements.disturbed_runs(m)}, {"numa_copy_bandwidth_remote": 1})
        self.assertIn("Meridel's cells of copy traffic of processor node 0 on memory node 1 (40%)",
                      "\n".join(result["warnings"]))
        self.assertEqual([run["traffic"] for run in result["numa_matrix"]], ["read", "write", "copy"])
        self.assertEqual(table.render_table(result, programs.ALL).count("NUMA copy bandwidth"), 2)

    def test_a_run_that_printed_other_traffic_than_asked_fails_its_rows(self):
        result, errors = taken((csv(SEVERAL_NODES), 0), (csv(SEVERAL_NODES), 0), (csv(COPIES), 0), mixes=True)
        self.assertEqual(errors[1], "Meridel was asked for write traffic and printed cells of read")
        self.assertEqual(row_of(result, "numa_write_bandwidth_local").status, measurements.FAILED)
        self.assertEqual(row_of(result, "numa_copy_bandwidth_local").status, measurements.OK)
        self.assertEqual([run["traffic"] for run in result["numa_matrix"]], ["read", "copy"])

    def test_each_mix_has_its_bandwidth_map_after_the_reads(self):
        run, _ = taken((csv(SEVERAL_NODES), 0), (csv(WRITES), 0), (csv(COPIES), 0), mixes=True,
                       machine=TWO_NODE_MACHINE)
        self.assertEqual([(matrix[2][0, 0]["bandwidth_mib_s"], kind[1])
                          for matrix, kind in meridel_heatmap.maps_of(run)],
                         [(40000, "NUMA latency"), (40000, "NUMA read bandwidth"),
                          (30000, "NUMA write bandwidth"), (40000, "NUMA copy bandwidth")])
        _, _, body = meridel_heatmap.page_section([run], ["mixed"])
        self.assertIn("NUMA write bandwidth (GB/s)", body)
        self.assertIn("NUMA copy bandwidth (GB/s)", body)


@unittest.skipUnless(importlib.util.find_spec("matplotlib"), "matplotlib is not installed")
class Heatmaps(unittest.TestCase):
    def test_the_median_cell_of_the_runs_and_the_page_part_with_the_distances(self):
        # Node 1's own region lay partly elsewhere in the first run only: its cell is
        # framed all the same.
        placed = [line.replace("0.612", "1.000") for line in SEVERAL_NODES]
        slower = [line.replace("90.00,40000", "110.00,30000") for line in placed]
        run, _ = taken((csv(SEVERAL_NODES), 0), (csv(slower), 0), (csv(placed), 0),
                       machine=TWO_NODE_MACHINE)
        rows, columns, cells, count, pages = meridel_heatmap.matrix_of(run)
        self.assertEqual((rows, columns, count, pages), ([0, 1], [0, 1, 2], 3, "small"))
        self.assertEqual(cells[0, 0], {"latency_ns": 90.0, "bandwidth_mib_s": 40000, "pages_on_node": 1.0,
                                       "pages": "small"})
        self.assertIsNone(meridel_heatmap.matrix_of(run, "huge"))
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

    def test_memory_only_is_the_records_word_and_long_column_labels_are_turned(self):
        # Under an affinity of node 1's processors the other nodes' columns have no row of
        # their own, yet they have processors.
        four_nodes = {**MACHINE, "numa_nodes": 3, "numa": {"nodes_per_package": None, "distances": None, "nodes": [
            {"node": node, "processors": "" if node == 3 else str(node), "memory_bytes": 2**34}
            for node in range(4)]}}
        run, _ = taken((csv([f"1,{node},read,90.00,40000,1.000,small" for node in range(4)]), 0), machine=four_nodes)
        _, _, body = meridel_heatmap.page_section([run], ["bound"])
        self.assertEqual(re.findall(r">(node \d[^<]*)</text>", body)[:5],
                         ["node 0", "node 1", "node 2", "node 3 (memory only)", "node 1"])
        # A label wider than its cell is turned, with room above the cells for it.
        for labels, turned in ((["node 0", "node 1"], False), (["node 0", "node 12 (memory only)"], True)):
            with self.subTest(labels=labels):
                drawn = heatmap.svg([[1.0, 2.0]], ["node 0"], labels, str, lambda row, column: "", "map")
                self.assertEqual("rotate(-45" in drawn, turned)
                top = int(re.search(r"<rect class=\"cell\" x=\"70\" y=\"(\d+)\"", drawn)[1])
                widest = heatmap.text_width(max(labels, key=len))
                self.assertGreaterEqual(top, widest * 0.7 if turned else 0)
                # The picture's turned likewise.
                from matplotlib.figure import Figure
                axes = Figure().add_subplot()
                heatmap.draw(axes, [[1.0, 2.0]], ["node 0"], [text.replace(" (", "\n(") for text in labels],
                             str, "latency")
                self.assertEqual({label.get_rotation() for label in axes.get_xticklabels()}, {45 if turned else 0})

    def test_the_latency_on_huge_pages_beside_small_ones_greys_the_cells_that_got_small(self):
        run, _ = taken((csv(SEVERAL_NODES), 0), (csv(REFUSED), 0), machine=TWO_NODE_MACHINE,
                       pages="both")
        _, _, body = meridel_heatmap.page_section([run], ["both"])
        self.assertEqual(body.count("<svg"), 3)
        self.assertIn("<h4>NUMA latency on huge pages (ns)</h4>", body)
        huge_map = body.split("on huge pages (ns)")[1]
        self.assertIn("processors of node 0, memory of node 0: 90.50 ns", huge_map)
        self.assertIn("processors of node 0, memory of node 1: no huge pages could be had", body)
        self.assertEqual(len(meridel.PROGRAM.panels([run], ["both"])), 3)

        # Huge pages alone: the two maps, of huge pages.
        alone, _ = taken((csv(HUGE_PAGES), 0), machine=TWO_NODE_MACHINE, pages="huge")
        _, _, body = meridel_heatmap.page_section([alone], ["huge"])
        self.assertEqual(body.count("<svg"), 2)
        self.assertIn("<h4>NUMA read bandwidth on huge pages (GB/s)</h4>", body)

    def test_drawn_side_by_side_for_each_run_with_a_matrix(self):
        from report import picture

        run, _ = taken((csv(SEVERAL_NODES), 0), machine=TWO_NODE_MACHINE)
        self.assertEqual(len(meridel.PROGRAM.panels([run, result_of(), run], ["a", "b", "c"])), 4)
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        path = os.path.join(directory, "numa.png")
        picture.draw([run, result_of()], ["with", "without"], path, programs.PICTURE)
        with open(path, "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")


class TorvaneOnSeveralNodes(unittest.TestCase):
    def test_the_note_beside_torvanes_rows_points_at_the_aggregate_of_the_matrix(self):
        one_node = result_of(made_up.measurement(
            measurements.new_measurement, ("read_bandwidth", "Read bandwidth", "MiB/s", "higher"), 40000))
        self.assertEqual(torvane.node_note(one_node), [])
        self.assertNotIn("by its design", table.render_table(one_node, programs.ALL))

        several = dict(one_node, machine=TWO_NODE_MACHINE)
        note, = torvane.node_note(several)
        self.assertIn("on 3 NUMA nodes: by its design the main thread fills the whole buffer", note)
        self.assertIn("--numa measures the machine's aggregate", note)

        with_matrix, _ = taken((csv(SEVERAL_NODES), 0), machine=TWO_NODE_MACHINE)
        with_matrix["measurements"].insert(0, one_node["measurements"][0])
        shown = table.render_table(with_matrix, programs.ALL)
        self.assertIn("is the row \"Read bandwidth, every node's own memory\" from the NUMA "
                      "matrix: 78000 MiB/s.", shown)


if __name__ == "__main__":
    unittest.main()
