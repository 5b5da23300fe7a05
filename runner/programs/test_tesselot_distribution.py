"""The spread of a run's hand-offs as the page draws it, read back from its SVG: the
bars of each pair class, the lines of its figures and Pellicot's runs as dots on the
same axis; and the same on the picture's axes."""
import math
import unittest
import xml.etree.ElementTree as ElementTree

import programs
from fixtures.libraries import needs_library
from fixtures.made_up import measurement, result_of
from fixtures.tesselot_output import recorded_pairs
from programs import pellicot, tesselot_distribution, tesselot_heatmap, tesselot_spread

SVG = "{http://www.w3.org/2000/svg}"
# Where a virtual machine's host moves its processors: a pair takes about 40 ns or
# about 220 ns.
TWO_CLUSTERS = [38.5, 40.0, 41.2, 42.0, 43.9, 39.1, 212.0, 218.5, 221.0, 226.3, 233.2]
ONE_CLUSTER = [48.0, 49.5, 50.0, 50.2, 51.0, 52.7, 53.1]


def pairs_of(medians, groups=(0, 0), spread=True):
    """A pair per median, of processors far enough apart to be a schedule's pairs."""
    made = []
    for index, median in enumerate(medians):
        pair = {"first": 2 * index, "second": 2 * index + 1, "first_l3_group": groups[0],
                "second_l3_group": groups[1], "median_ns": median, "minimum_ns": median * 0.9,
                "pinned": True}
        if spread:
            pair.update(p90_ns=median * 1.1, p99_ns=median * 1.5)
        made.append(pair)
    return made


def run_of(pairs, same_l3=(), other_l3=()):
    made = [measurement(pellicot.hand_off_measurement, (pair,), *values)
            for pair, values in ((pellicot.SAME_L3, same_l3), (pellicot.OTHER_L3, other_l3))
            if values]
    run = result_of(*made, repeat=max(len(same_l3), len(other_l3), 1))
    if pairs is not None:
        run["matrix"] = {"program": "Tesselot", "arguments": [], "pairs": pairs}
    return run


def drawn(run):
    """{class: (its bars as (left, right), its lines as {label: x}, its dots' x)} of the
    run's SVG."""
    svg = tesselot_distribution.distribution_svg(tesselot_distribution.distribution_of(run), "run")
    bands = {}
    for band in ElementTree.fromstring(svg).iter(f"{SVG}g"):
        bars = sorted((float(bar.get("x")), float(bar.get("x")) + float(bar.get("width")))
                      for bar in band.iter(f"{SVG}rect"))
        lines = {line.find(f"{SVG}title").text.split(" ")[0]: float(line.get("x1"))
                 for line in band.iter(f"{SVG}line") if line.get("class") == "mark"}
        dots = [float(dot.get("cx")) for dot in band.iter(f"{SVG}circle")]
        bands[band.get("data-class")] = (bars, lines, dots)
    return bands


def clusters(bars):
    """The runs of bars that touch, as (left of the first, right of the last): an empty
    bin between two bars is a dip."""
    runs = []
    for left, right in bars:
        if runs and math.isclose(left, runs[-1][1], abs_tol=0.05):
            runs[-1] = (runs[-1][0], right)
        else:
            runs.append((left, right))
    return runs


class Bars(unittest.TestCase):
    def test_the_clusters_of_a_class_of_pairs(self):
        cases = [
            ("one cluster shows as one", ONE_CLUSTER, 1),
            ("two clusters far apart show as two, with a dip between", TWO_CLUSTERS, 2),
            ("one pair", [80.0], 1),
            ("pairs alike", [61.3] * 5, 1),
        ]
        for name, medians, expected in cases:
            with self.subTest(name):
                bars, _, _ = drawn(run_of(pairs_of(medians)))["within"]
                self.assertEqual(len(clusters(bars)), expected)

    def test_every_pair_counted_once_in_its_class(self):
        pairs = pairs_of(TWO_CLUSTERS) + pairs_of([120.0, 125.0, 131.0], groups=(0, 1)) \
            + pairs_of([90.0], groups=(-1, 0))
        distribution = tesselot_distribution.distribution_of(run_of(pairs))
        self.assertEqual({band.which: sum(band.counts) for band in distribution.bands},
                         {"within": len(TWO_CLUSTERS), "across": 3})
        # A pair of a processor whose group is not known belongs to no class, and says so.
        self.assertEqual(distribution.unclassed, 1)
        self.assertIn("1 pairs with a processor of no known L3 group are left out",
                      tesselot_distribution.caption(distribution))

    def test_a_class_the_topology_lacks_has_no_band(self):
        self.assertEqual(list(drawn(run_of(pairs_of(ONE_CLUSTER)))), ["within"])
        self.assertEqual(list(drawn(run_of(recorded_pairs()))), ["within", "across"])

    def test_a_bin_holds_its_lower_edge_and_not_its_upper(self):
        edge = tesselot_distribution.edge
        for index in (20, 33, 47):  # 10 ns, 44.7 ns, 223.9 ns
            with self.subTest(index=index):
                self.assertEqual(tesselot_distribution.bin_index(edge(index)), index)
                self.assertEqual(tesselot_distribution.bin_index(edge(index + 1) * 0.9999), index)


class Lines(unittest.TestCase):
    def test_the_lines_are_the_tables_figures_in_order_on_the_axis(self):
        pairs = pairs_of(TWO_CLUSTERS)
        _, lines, _ = drawn(run_of(pairs))["within"]
        self.assertEqual(list(lines), ["median", "p90", "p99"])
        self.assertLess(lines["median"], lines["p90"])
        self.assertLess(lines["p90"], lines["p99"])
        # The p99 line is the class's p99 row.
        p99, _, _ = tesselot_spread.class_figures(pairs)["within"]
        bands = tesselot_distribution.distribution_of(run_of(pairs)).bands
        self.assertEqual(dict(bands[0].marks)["p99"], p99)

    def test_a_matrix_saved_before_the_percentiles_has_its_median_line_only(self):
        run = run_of(pairs_of(TWO_CLUSTERS, spread=False))
        self.assertEqual(list(drawn(run)["within"][1]), ["median"])
        self.assertIn("this matrix has no percentiles", tesselot_distribution.caption(
            tesselot_distribution.distribution_of(run)))


class PellicotRuns(unittest.TestCase):
    def test_each_run_a_dot_on_the_bars_axis(self):
        # Pellicot's runs land where Tesselot's pairs of the same figures do.
        same_l3 = [40.0, 41.2, 218.5, 221.0, 233.2]
        bands = drawn(run_of(pairs_of(TWO_CLUSTERS) + pairs_of([120.0], groups=(0, 1)),
                             same_l3=same_l3, other_l3=[120.0]))
        for which, expected_dots, expected_clusters in (("within", 5, 2), ("across", 1, 1)):
            with self.subTest(which):
                bars, _, dots = bands[which]
                self.assertEqual(len(dots), expected_dots)
                self.assertTrue(all(any(left <= dot <= right for left, right in bars)
                                    for dot in dots))
                self.assertEqual(len({cluster for cluster in clusters(bars)
                                      if any(cluster[0] <= dot <= cluster[1] for dot in dots)}),
                                 expected_clusters)

    def test_runs_beyond_the_pairs_widen_the_axis(self):
        bars, _, dots = drawn(run_of(pairs_of(ONE_CLUSTER), same_l3=[20.0, 400.0]))["within"]
        self.assertLess(dots[0], bars[0][0])
        self.assertGreater(dots[1], bars[-1][1])


class WithoutMatrix(unittest.TestCase):
    def test_a_run_without_tesselots_rows_has_no_spread(self):
        for name, run in (("no matrix", run_of(None, same_l3=[49.0, 220.0])),
                          ("an empty matrix", run_of([]))):
            with self.subTest(name):
                self.assertIsNone(tesselot_distribution.page_part(run, "run"))
                self.assertEqual(tesselot_distribution.panels([run], ["run"]), [])
                self.assertIsNone(tesselot_heatmap.page_section([run], ["run"]))


@needs_library("matplotlib")
class OnThePage(unittest.TestCase):
    def test_beside_the_heatmap_of_its_run(self):
        runs = [run_of(None), run_of(pairs_of(TWO_CLUSTERS), same_l3=[40.0, 220.0])]
        _, meaning, body = tesselot_heatmap.page_section(runs, ["before", "after"])
        self.assertIn("Pellicot", meaning)
        self.assertNotIn("before", body)
        heatmap, spread = body.index("class=\"heatmap\""), body.index("class=\"spread\"")
        self.assertLess(heatmap, spread)
        # One row of the flex box holds both.
        self.assertEqual(body.count("display: flex"), 1)
        self.assertEqual(body.count("aria-label=\"spread of the hand-offs, after\""), 1)


@needs_library("matplotlib")
class InThePicture(unittest.TestCase):
    def test_a_panel_after_the_heatmap_with_the_clusters_and_the_runs(self):
        from report import picture

        run = run_of(pairs_of(TWO_CLUSTERS), same_l3=[40.0, 41.0, 220.0])
        figure = picture.build_figure([run], ["guest"], programs.PICTURE)
        titles = [axes.get_title() for axes in figure.axes if axes.get_title()]
        heatmap = next(index for index, title in enumerate(titles)
                       if title.startswith("Hand-off between"))
        self.assertTrue(titles[heatmap + 1].startswith("Spread of the hand-offs"), titles)
        axes = next(axes for axes in figure.axes if axes.get_title().startswith("Spread"))
        self.assertEqual(axes.get_xscale(), "log")
        bars = sorted((bar.get_x(), bar.get_x() + bar.get_width()) for bar in axes.patches
                      if bar.get_height() > 0)
        merged = []
        for left, right in bars:
            if merged and math.isclose(left, merged[-1][1], rel_tol=1e-9):
                merged[-1] = (merged[-1][0], right)
            else:
                merged.append((left, right))
        self.assertEqual(len(merged), 2)
        dots = [list(line.get_xdata()) for line in axes.lines if line.get_marker() == "o"]
        self.assertEqual(dots, [[40.0, 41.0, 220.0]])
        self.assertEqual([text.get_text() for text in axes.get_legend().get_texts()],
                         ["same L3 group: pairs per bin of their median", "Pellicot, each run"])
        # Dots of the lower band alone are named too, after the bands in their order.
        figure = picture.build_figure([run_of(recorded_pairs(), other_l3=[90.0])], ["cores"],
                                      programs.PICTURE)
        axes = next(axes for axes in figure.axes if axes.get_title().startswith("Spread"))
        self.assertEqual([text.get_text() for text in axes.get_legend().get_texts()],
                         ["same L3 group: pairs per bin of their median",
                          "other L3 group: pairs per bin of their median", "Pellicot, each run"])
        # The page draws its own beside the heatmap, not in its figure.
        page_titles = [axes.get_title() for axes in picture.build_figure(
            [run], ["guest"], programs.PICTURE, for_page=True).axes]
        self.assertFalse(any(title.startswith("Spread") for title in page_titles))


if __name__ == "__main__":
    unittest.main()
