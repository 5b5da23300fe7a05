"""Meridel's CSV read by its contract, and its cells saved and read back: the pages
each region got, the disturbed share, and what a saved run may not hold."""
import copy
import json
import os
import shutil
import tempfile
import unittest

import programs
from programs import meridel, meridel_cells, meridel_heatmap
from fixtures.saved_runs import saved
from fixtures.meridel_output import CRLF, LF, HEADER, ONE_NODE, SEVERAL_NODES, cells_of, csv, of_traffic, taken
from fixtures.made_up import saved_form
from results import storage


class MeridelOutput(unittest.TestCase):
    def test_good_outputs(self):
        for end in (LF, CRLF):
            with self.subTest(end=end):
                cells = meridel_cells.parse_meridel(csv(SEVERAL_NODES, end), end)
                self.assertEqual(len(cells), 6)
                self.assertEqual(cells[3], {"processor_node": 1, "memory_node": 1, "traffic": "read",
                                            "latency_ns": 95.0, "bandwidth_mib_s": 38000,
                                            "pages_on_node": 0.612, "pages": "small"})
        self.assertEqual(len(cells_of(ONE_NODE)), 1)
        # Nodes named by a list need not start at 0 nor follow on.
        self.assertEqual(len(cells_of(["2,3,read,90.00,1,1.000,small", "5,3,read,90.00,1,1.000,small"])), 2)
        # A region of huge pages; a cell whose window never ran clean keeps its share.
        self.assertEqual(cells_of(["0,0,read,474.09,80417,1.000,huge,disturbed,0.51"]),
                         [{"processor_node": 0, "memory_node": 0, "traffic": "read", "latency_ns": 474.09,
                           "bandwidth_mib_s": 80417, "pages_on_node": 1.0, "pages": "huge",
                           "disturbed": 0.51}])
        # Every traffic Meridel streams, each named in its rows.
        for traffic in meridel_cells.TRAFFICS:
            with self.subTest(traffic=traffic):
                self.assertEqual({cell["traffic"] for cell in cells_of(of_traffic(SEVERAL_NODES, traffic))},
                                 {traffic})

    def test_bad_outputs(self):
        def with_row(index, text):
            rows = list(SEVERAL_NODES)
            rows[index] = text
            return rows

        cases = [
            (b"", "printed nothing, not even its header"),
            (csv([]), "there is no cell"),
            (csv(ONE_NODE, header=HEADER.replace(",pages", "")), "its header line"),
            (csv(ONE_NODE, CRLF), "stray line-end character"),
            (csv(["0,0,read,474.1,80417,1.000,small"]), "its line 2 '0,0,read,474.1,80417,1.000,small' is not a row"),
            (csv(["0,0,read,474.09,80417.5,1.000,small"]), "is not a row"),
            (csv(["0,0,read,474.09,80417,1.00,small"]), "is not a row"),
            (csv(["00,0,read,474.09,80417,1.000,small"]), "is not a row"),
            (csv(["0,0,read,474.09,80417,1.000"]), "is not a row"),  # the pages missing
            (csv(["0,0,read,474.09,80417,1.000,large"]), "is not a row"),
            (csv(["0,0,read,474.09,80417,1.000,disturbed,0.51"]), "is not a row"),
            (csv(["0,0,read,474.09,80417,1.001,small"]), "more than all its pages"),
            (csv(["0,0,read,0.00,80417,1.000,small"]), "latency or a bandwidth of 0"),
            (csv(["0,0,read,474.09,0,1.000,small"]), "latency or a bandwidth of 0"),
            (csv(["0,0,read,474.09," + "9" * 41 + ",1.000,small"]), "far more than any figure"),
            # The old form's row, Ravelin's triad, a traffic misspelt, and a run of two traffics.
            (csv(["0,0,474.09,80417,1.000,small"]), "is not a row"),
            (csv(["0,0,triad,474.09,80417,1.000,small"]), "is not a row"),
            (csv(["0,0,Write,474.09,80417,1.000,small"]), "is not a row"),
            (csv(with_row(2, "0,1,copy,150.00,18000,1.000,small")),
             "its line 4 '0,1,copy,150.00,18000,1.000,small' is of copy traffic, the line before of read"),
            (csv(ONE_NODE, header="processor_node,memory_node,latency_ns,read_mib_s,pages_on_node,pages"),
             "its header line"),
            # A cell missing, twice, out of Meridel's order, or of another node's list.
            (csv(SEVERAL_NODES[:5]), "5 cells where 2 processor nodes and 3 memory nodes make 6"),
            (csv(SEVERAL_NODES + SEVERAL_NODES[-1:]), "7 cells where"),
            (csv(with_row(1, "0,0,read,90.00,40000,1.000,small")),
             "its line 3 is processor node 0 on memory node 0, where processor node 1 on "
             "memory node 0 comes next"),
            (csv([SEVERAL_NODES[2], SEVERAL_NODES[3], SEVERAL_NODES[0], SEVERAL_NODES[1]]),
             "its line 2 is processor node 0 on memory node 1, where processor node 0 on "
             "memory node 0"),
            (csv(with_row(5, "0,2,read,260.00,8000,1.000,small")),
             "its line 7 is processor node 0 on memory node 2, where processor node 1 on "
             "memory node 2 comes next"),
        ]
        for stdout, message in cases:
            with self.subTest(stdout=stdout):
                with self.assertRaisesRegex(ValueError, message):
                    meridel_cells.parse_meridel(stdout, LF)


class SavedCells(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def test_a_run_saved_before_meridel_printed_its_traffic_loads_shows_and_saves_as_it_was(self):
        # Its cells have read_mib_s for bandwidth_mib_s and no traffic, nor has its run.
        path = saved("meridel-reads-only.json")
        run = storage.load_run(path, programs.ALL)
        with open(path, encoding="utf-8") as file:
            self.assertEqual(storage.run_text(run), file.read())
        cells = run["numa_matrix"][0]["cells"]
        self.assertEqual(cells[3]["read_mib_s"], 38000)
        self.assertEqual(meridel.figures(cells)[0][meridel.REMOTE_READ], 13500)
        _, _, matrix, _, _ = meridel_heatmap.matrix_of(run)
        self.assertEqual(matrix[1, 1]["bandwidth_mib_s"], 38000)
        self.assertIsNone(meridel_heatmap.matrix_of(run, traffic="write"))
        _, _, body = meridel_heatmap.page_section([run], ["saved"])
        self.assertIn("NUMA read bandwidth (GB/s)", body)
        self.assertIn("95.00 ns, 38000 MiB/s", body)

    def test_a_run_with_cells_loads_back_and_a_broken_section_is_refused(self):
        marked = [SEVERAL_NODES[0] + ",disturbed,0.62", *SEVERAL_NODES[1:]]
        run, _ = taken((csv(marked), 0), (csv(SEVERAL_NODES), 0))
        path = os.path.join(self.directory, "numa.json")
        storage.save_run(run, path)
        self.assertEqual(storage.run_text(storage.load_run(path, programs.ALL)), storage.run_text(run))
        self.assertEqual(run["numa_matrix"][1]["cells"], cells_of(SEVERAL_NODES))
        self.assertEqual(run["numa_matrix"][0]["cells"][0]["disturbed"], 0.62)
        self.assertEqual(run["numa_matrix"][0]["pages"], "small")

        # A run saved before Meridel printed its pages loads as it did.
        older = copy.deepcopy(run)
        for record in older["numa_matrix"]:
            record.pop("pages")
            for cell in record["cells"]:
                cell.pop("pages")
        meridel.check_section(older["numa_matrix"])

        def cell(edit, number=3):
            return lambda r: edit(r["numa_matrix"][0]["cells"][number])

        cases = [
            (lambda r: r.update(numa_matrix={}), "numa_matrix is {}, not a list"),
            (lambda r: r["numa_matrix"].append([]), r"numa_matrix\[2\] is \[\], not an object"),
            (lambda r: r["numa_matrix"][0].pop("program"), r"numa_matrix\[0\].program is missing"),
            (lambda r: r["numa_matrix"][0].update(cells=[]), "there is no cell"),
            (lambda r: r["numa_matrix"][0].update(pages="both"), r"numa_matrix\[0\].pages is \"both\""),
            (cell(lambda c: c.update(memory_node=-1)), r"cells\[3\].memory_node is -1, not a whole"),
            (cell(lambda c: c.update(processor_node=1.0)), r"cells\[3\].processor_node is 1.0"),
            (cell(lambda c: c.update(bandwidth_mib_s=0)), r"cells\[3\].bandwidth_mib_s is 0"),
            (cell(lambda c: c.pop("bandwidth_mib_s")), r"cells\[3\].bandwidth_mib_s is missing"),
            (cell(lambda c: c.update(traffic="triad")), r"cells\[3\].traffic is \"triad\", not one of"),
            (cell(lambda c: c.update(traffic="write")), r"cells\[3\] is of write traffic, its run of read"),
            (lambda r: r["numa_matrix"][0].update(traffic="copy"), r"cells\[0\] is of read traffic, its run of copy"),
            (cell(lambda c: c.update(latency_ns="95")), r"cells\[3\].latency_ns is \"95\""),
            (cell(lambda c: c.update(pages_on_node=1.5)), r"cells\[3\].pages_on_node is 1.5"),
            (cell(lambda c: c.pop("pages_on_node")), r"cells\[3\].pages_on_node is missing"),
            (cell(lambda c: c.update(pages="large")), r"cells\[3\].pages is \"large\", not"),
            (cell(lambda c: c.update(memory_node=0)), r"cells\[3\] is processor node 1 on memory "
                                                      r"node 0, where processor node 1 on memory node 1"),
            # A share no program prints: a clean window's, or not a number.
            (cell(lambda c: c.update(disturbed=0.95), 0), r"cells\[0\].disturbed is 0.95, not a share"),
            (cell(lambda c: c.update(disturbed=-0.1), 0), r"cells\[0\].disturbed is -0.1"),
            (cell(lambda c: c.update(disturbed=True), 0), r"cells\[0\].disturbed is true"),
            (cell(lambda c: c.update(disturbed="0.62"), 0), r"cells\[0\].disturbed is \"0.62\""),
            (cell(lambda c: c.update(disturbed=None), 0), r"cells\[0\].disturbed is missing or null"),
            (lambda r: r["measurements"][0]["repeats"][0].update(marks="misplaced"),
             r"measurements\[0\].repeats\[0\].marks is \"misplaced\", not a list"),
        ]
        for number, (edit, message) in enumerate(cases):
            with self.subTest(message=message):
                broken = saved_form(run)
                edit(broken)
                path = os.path.join(self.directory, f"broken{number}.json")
                with open(path, "w", encoding="utf-8") as file:
                    json.dump(broken, file)
                with self.assertRaisesRegex(ValueError, f"is not a whole saved run: "
                                                        f"(numa_matrix\\[0\\]\\.)?{message}"):
                    storage.load_run(path, programs.ALL)


if __name__ == "__main__":
    unittest.main()
