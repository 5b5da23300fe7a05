"""Tesselot's CSV read by its contract, the summary rows over a recorded matrix, the
programs' numbering of a Linux machine's packages, and the heatmap."""
import shutil
import tempfile
import tracemalloc
import unittest

import programs
from machine import description
from machine.description import LinuxPlace
from fixtures.libraries import needs_library
from fixtures.made_up import result_of
from fixtures.sysfs import write
from fixtures.tesselot_output import CRLF, HEADER, LF, RECORDED_ROWS, WITH_PERCENTILES, csv, recorded_pairs
from programs import tesselot, tesselot_heatmap


def with_row(index, row):
    rows = list(RECORDED_ROWS)
    rows[index] = row
    return rows


class TesselotOutput(unittest.TestCase):
    def test_good_outputs(self):
        for output, end in [(csv(RECORDED_ROWS), LF), (csv(RECORDED_ROWS, CRLF), CRLF)]:
            with self.subTest(end=end):
                pairs = tesselot.parse_tesselot(output, end)
                self.assertEqual(len(pairs), 6)
                self.assertEqual(pairs[3], {"first": 1, "second": 2, "first_l3_group": 0,
                                            "second_l3_group": 1, "median_ns": 80.0,
                                            "minimum_ns": 75.0, "pinned": False})
        # A subset of the processors, and processors the system shows no L3 for.
        subset = csv(["3,8,-1,-1,45.10,40.00,yes"])
        self.assertEqual(tesselot.parse_tesselot(subset, LF)[0]["first_l3_group"], -1)

    def test_rows_with_their_percentiles(self):
        rows = [row + ",115.00,120.50" for row in RECORDED_ROWS]
        rows[0] = "0,1,0,0,30.00,28.50,yes,30.00,30.00,disturbed,0.48"
        pairs = tesselot.parse_tesselot(csv(rows, header=WITH_PERCENTILES), LF)
        self.assertEqual(pairs[3], {"first": 1, "second": 2, "first_l3_group": 0,
                                    "second_l3_group": 1, "median_ns": 80.0, "minimum_ns": 75.0,
                                    "pinned": False, "p90_ns": 115.0, "p99_ns": 120.5})
        self.assertEqual((pairs[0]["p99_ns"], pairs[0]["disturbed"]), (30.0, 0.48))
        tesselot.check_section({"program": "Tesselot", "pairs": pairs})
        # A run saved before the percentiles: its pairs have none.
        tesselot.check_section({"program": "Tesselot", "pairs": recorded_pairs()})

    def test_bad_percentiles(self):
        with_percentiles = [row + ",115.00,120.50" for row in RECORDED_ROWS]
        cases = [
            # Each header takes its own rows only.
            (csv(with_percentiles), "its line 2 '0,1,0,0,30.00,28.50,yes,115.00,120.50' is not"),
            (csv(RECORDED_ROWS, header=WITH_PERCENTILES), "its line 2 .* then two more times"),
            (csv(["0,1,0,0,30.00,28.50,yes,29.00,40.00"], header=WITH_PERCENTILES),
             "percentiles out of order"),
            (csv(["0,1,0,0,30.00,28.50,yes,40.00,39.99"], header=WITH_PERCENTILES),
             "percentiles out of order"),
            (csv(["0,1,0,0,30.00,28.50,yes,40.00"], header=WITH_PERCENTILES), "its line 2"),
            (csv(["0,1,0,0,30.00,28.50,yes,disturbed,0.50,40.00,41.00"], header=WITH_PERCENTILES),
             "its line 2"),
        ]
        for output, message in cases:
            with self.subTest(output=output[-60:]):
                with self.assertRaisesRegex(ValueError, message):
                    tesselot.parse_tesselot(output, LF)
        pair = dict(recorded_pairs()[0], p90_ns=40.0)
        for saved, message in [(pair, "p99_ns is missing"), (dict(pair, p99_ns=35.0), "out of order"),
                               (dict(pair, p90_ns=20.0, p99_ns=35.0), "out of order")]:
            with self.subTest(saved=saved):
                with self.assertRaisesRegex(ValueError, message):
                    tesselot.check_section({"program": "Tesselot", "pairs": [saved]})

    def test_rows_under_a_home_node_with_where_each_counter_page_lay(self):
        header = tesselot.HOME_NODE_HEADER
        self.assertEqual(header, WITH_PERCENTILES + ",pages_on_node")
        rows = [row + ",115.00,120.50,1.000" for row in RECORDED_ROWS]
        rows[1] = "0,2,0,1,90.00,85.00,yes,115.00,120.50,0.000"
        rows[5] = "2,3,1,1,40.00,35.00,yes,41.00,42.00,1.000,disturbed,0.48"
        pairs = tesselot.parse_tesselot(csv(rows, header=header), LF)
        self.assertEqual([pair["pages_on_node"] for pair in pairs], [1.0, 0.0, 1.0, 1.0, 1.0, 1.0])
        self.assertEqual((pairs[5]["p99_ns"], pairs[5]["disturbed"]), (42.0, 0.48))
        tesselot.check_section({"program": "Tesselot", "pairs": pairs})
        with_percentiles = [row.removesuffix(",1.000") for row in rows[:5]]
        cases = [
            # Each header takes its own rows only, and the column comes before the disturbed end.
            (csv(rows, header=WITH_PERCENTILES), "its line 2 .* is not"),
            (csv(with_percentiles, header=header), "its line 2 .* and the share of its page"),
            (csv(["0,1,0,0,30.00,28.50,yes,30.00,30.00,disturbed,0.48,1.000"], header=header), "its line 2"),
            (csv(["0,1,0,0,30.00,28.50,yes,30.00,30.00,1.0"], header=header), "its line 2"),
            (csv(["0,1,0,0,30.00,28.50,yes,30.00,30.00,1.500"], header=header),
             "more than the whole of its page"),
        ]
        for output, message in cases:
            with self.subTest(output=output[-60:]):
                with self.assertRaisesRegex(ValueError, message):
                    tesselot.parse_tesselot(output, LF)
        for share in (1.5, -0.1, "1.000", None):
            with self.subTest(saved=share):
                with self.assertRaisesRegex(ValueError, "pages_on_node is .*, not a share from 0 to 1"):
                    tesselot.check_section({"program": "Tesselot",
                                            "pairs": [dict(pairs[0], pages_on_node=share)]})

    def test_bad_outputs(self):
        cases = [
            (b"", LF, "printed nothing, not even its header"),
            (csv([]), LF, "its header line and no pair"),
            (csv(RECORDED_ROWS, header=HEADER.replace("pinned", "pin")), LF, "its header line"),
            (csv(RECORDED_ROWS, header=HEADER + ","), LF, "its header line"),
            (csv(RECORDED_ROWS, CRLF), LF, "stray line-end character"),
            (csv(RECORDED_ROWS), CRLF, "does not end with a line end"),
            (csv(RECORDED_ROWS)[:-1], LF, "does not end with a line end"),
            # A missing pair, a duplicate, a pair out of order, a lower processor second.
            (csv(RECORDED_ROWS[:2] + RECORDED_ROWS[3:]), LF,
             "its line 4 is the pair 1,2 where 0,3 comes next"),
            (csv(RECORDED_ROWS[:2] + RECORDED_ROWS[1:]), LF,
             "its line 4 is the pair 0,2 where 0,3 comes next"),
            (csv(RECORDED_ROWS + [RECORDED_ROWS[-1]]), LF, "7 pairs where processors 0-3 have 6"),
            (csv(RECORDED_ROWS[:5]), LF, "5 pairs where processors 0-3 have 6"),
            (csv(with_row(0, "1,0,0,0,30.00,28.50,yes")), LF, "pairs processor 1 with 0"),
            (csv(with_row(0, "1,1,0,0,30.00,28.50,yes")), LF, "pairs processor 1 with 1"),
            (csv(with_row(5, "2,3,0,1,40.00,35.00,yes")), LF,
             "puts processor 2 in L3 group 0, an earlier pair in 1"),
            # Numbers not in the row's formats.
            (csv(with_row(0, "0,1,0,0,30.0,28.50,yes")), LF, "its line 2 '0,1,0,0,30.0,"),
            (csv(with_row(0, "0,1,0,0,nan,28.50,yes")), LF, "its line 2"),
            (csv(with_row(0, "0,1,0,0,-30.00,28.50,yes")), LF, "its line 2"),
            (csv(with_row(0, "0,1,0,0,030.00,28.50,yes")), LF, "its line 2"),
            (csv(with_row(0, "00,1,0,0,30.00,28.50,yes")), LF, "its line 2"),
            (csv(with_row(0, "0,1,-2,0,30.00,28.50,yes")), LF, "its line 2"),
            (csv(with_row(0, "0,1,0,0,30.00,28.50,true")), LF, "its line 2"),
            (csv(with_row(0, "0,1,0,0,30.00,28.50")), LF, "its line 2"),
            (csv(with_row(0, "0,1,0,0,30.00,28.50,yes ")), LF, "its line 2"),
            (csv(with_row(0, "0,1,0,0,0.00,0.00,yes")), LF, "a time of 0.00 ns"),
            (csv(with_row(0, "0,1,0,0,28.50,30.00,yes")), LF, "a least sample above the median"),
            # A figure no machine gives, which would not even be saved as a number.
            (csv(with_row(0, "0,1,0,0," + "9" * 400 + ".00,28.50,yes")), LF,
             "its line 2: a time 9999.* has 403 characters"),
            (csv(with_row(0, "0,1,0,0,2000000000000000.00,28.50,yes")), LF,
             "its line 2: a time '2000000000000000.00' is beyond 1e\\+15"),
        ]
        for output, end, message in cases:
            with self.subTest(output=output[-60:], end=end):
                with self.assertRaisesRegex(ValueError, message):
                    tesselot.parse_tesselot(output, end)


class Summary(unittest.TestCase):
    def test_over_all_pairs_and_by_where_the_processors_sit(self):
        # Medians 30, 90, 100, 80, 110, 40; within the groups 30 and 40.
        values = tesselot.summary_values(recorded_pairs())
        self.assertEqual(values, {"matrix_minimum": 30.0, "matrix_median": 85.0,
                                  "matrix_maximum": 110.0, "matrix_within_l3": 35.0,
                                  "matrix_across_l3": 95.0})
        # Processor 3 alone in the second package: pairs 0,3, 1,3 and 2,3.
        packages = tesselot.summary_values(recorded_pairs(), {0: 0, 1: 0, 2: 0, 3: 1})
        self.assertEqual(packages["matrix_across_packages"], 100.0)

    def test_a_kind_of_pair_the_processors_lack_has_no_value(self):
        one_group = tesselot.parse_tesselot(csv(["0,1,0,0,30.00,28.00,yes"]), LF)
        self.assertIsNone(tesselot.summary_values(one_group)["matrix_across_l3"])
        unknown = tesselot.parse_tesselot(csv(["0,1,-1,-1,30.00,28.00,yes"]), LF)
        values = tesselot.summary_values(unknown)
        self.assertEqual((values["matrix_within_l3"], values["matrix_across_l3"]), (None, None))
        self.assertEqual(values["matrix_median"], 30.0)


class ProgramsNumbering(unittest.TestCase):
    def test_order_of_linux_processors(self):
        cases = [
            # (places: Linux number, package, node, L3 group, core; the programs' order)
            # Second threads numbered after all first ones come beside their cores.
            ([(0, 0, 0, 0, 0), (1, 0, 0, 0, 1), (2, 0, 0, 0, 0), (3, 0, 0, 0, 1)], [0, 2, 1, 3]),
            # Packages numbered in turn are gathered, each placed by its lowest processor.
            ([(0, 0, 0, 0, 0), (1, 1, 1, 1, 1), (2, 0, 0, 0, 2), (3, 1, 1, 1, 3)], [0, 2, 1, 3]),
            ([(0, 1, 1, 1, 0), (1, 0, 0, 0, 1), (2, 1, 1, 1, 2), (3, 0, 0, 0, 3)], [0, 2, 1, 3]),
            # Two packages' cores that go by the same id stay apart.
            ([(0, 0, -1, -1, 0), (1, 1, -1, -1, 0), (2, 0, -1, -1, 0)], [0, 2, 1]),
        ]
        for places, expected in cases:
            with self.subTest(places=places):
                ordered = description.programs_order([LinuxPlace(*place) for place in places])
                self.assertEqual([place.linux_number for place in ordered], expected)

    def test_packages_from_sysfs_only_where_its_l3_groups_agree(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        # Two packages numbered in turn, as many two-socket machines are on Linux.
        write(f"{root}/cpu/online", "0-3")
        for processor in range(4):
            base = f"{root}/cpu/cpu{processor}"
            write(f"{base}/topology/physical_package_id", str(processor % 2))
            write(f"{base}/topology/core_cpus_list", str(processor))
            write(f"{base}/cache/index0/level", "3")
            write(f"{base}/cache/index0/shared_cpu_list", "0,2" if processor % 2 == 0 else "1,3")
        places = description.linux_places(root)
        self.assertEqual(tesselot.package_of_processors(recorded_pairs(), places),
                         {0: 0, 1: 0, 2: 1, 3: 1})
        other_groups = tesselot.parse_tesselot(csv(["0,1,0,1,30.00,28.00,yes"]), LF)
        self.assertIsNone(tesselot.package_of_processors(other_groups, places))
        beyond = tesselot.parse_tesselot(csv(["0,4,0,1,30.00,28.00,yes"]), LF)
        self.assertIsNone(tesselot.package_of_processors(beyond, places))
        one_package = tesselot.parse_tesselot(csv(["0,1,0,0,30.00,28.00,yes"]), LF)
        self.assertIsNone(tesselot.package_of_processors(one_package, places))
        self.assertIsNone(tesselot.package_of_processors(recorded_pairs(), []))


def first_row(processors):
    """A matrix interrupted in its first row: one processor more than pairs."""
    return {"program": "Tesselot", "interrupted": True, "pairs": [
        {"first": 0, "second": second, "first_l3_group": 0, "second_l3_group": 0,
         "median_ns": 50.0, "minimum_ns": 40.0, "pinned": True}
        for second in range(1, processors)]}


class InterruptedMatrix(unittest.TestCase):
    def test_checked_and_drawn_in_memory_proportional_to_its_pairs(self):
        largest = first_row(tesselot.MOST_PROCESSORS)
        tracemalloc.start()
        try:
            tesselot.check_section(largest)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        # Every pair of its 1024 processors would take about 40 MB.
        self.assertLess(peak, 1 << 20)
        with self.assertRaisesRegex(ValueError, "the pairs name 1025 processors, more than "
                                                "the 1024 of any matrix"):
            tesselot.check_section(first_row(tesselot.MOST_PROCESSORS + 1))

    @needs_library("matplotlib")
    def test_drawn_with_the_pairs_it_did_not_reach(self):
        run = dict(result_of(), matrix=first_row(4))
        page = tesselot_heatmap.heatmap_svg(run, "stopped")
        self.assertIn("processors 1 and 2: not measured", page)
        self.assertIn("white: not measured, the matrix was interrupted", page)


class Heatmap(unittest.TestCase):
    def test_grid_and_group_boundaries(self):
        processors, grid = tesselot_heatmap.grid_of(recorded_pairs())
        self.assertEqual(processors, [0, 1, 2, 3])
        self.assertEqual((grid[1][2], grid[2][1]), (80.0, 80.0))
        self.assertTrue(grid[2][2] != grid[2][2])  # NaN: no pair of a processor with itself
        self.assertEqual(tesselot_heatmap.l3_boundaries(processors, {0: 0, 1: 0, 2: 1, 3: 1}), [1.5])

    @needs_library("matplotlib")
    def test_each_run_of_a_matrix_a_heatmap_of_its_own_pairs(self):
        from report import picture

        before = result_of()
        before["matrix"] = {"program": "Tesselot", "arguments": ["--quiet"], "pairs": recorded_pairs()}
        after = result_of()
        after["matrix"] = {"program": "Tesselot", "arguments": ["--quiet"],
                           "pairs": [dict(pair, median_ns=pair["median_ns"] * 2) for pair in recorded_pairs()]}
        figure = picture.build_figure([before, after], ["before", "after"], programs.PICTURE)
        heatmaps = [axes for axes in figure.axes if axes.get_title().startswith("Hand-off between every pair")]
        self.assertEqual([axes.get_title().split("\n")[0] for axes in heatmaps],
                         ["Hand-off between every pair (Tesselot), before, 1 pairs unpinned",
                          "Hand-off between every pair (Tesselot), after, 1 pairs unpinned"])
        # Processors 1 and 2 took 80 ns before, 160 after, in both cells of the pair.
        cells = [axes.images[0].get_array() for axes in heatmaps]
        self.assertEqual([(grid[1][2], grid[2][1]) for grid in cells], [(80.0, 80.0), (160.0, 160.0)])


if __name__ == "__main__":
    unittest.main()
