"""What the picture draws: its panels for the runs given, its title, every run's value
and the heatmap's cells, read from the figure itself."""
import importlib.util
import unittest

import programs
from programs import pellicot, quarnel, torvane
from fixtures.libraries import needs_library
from fixtures.made_up import MACHINE, measurement, result_of
from fixtures.tesselot_output import recorded_pairs

HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
if HAS_MATPLOTLIB:
    from report import picture

LATENCY = "Strided memory latency (Quarnel)"
BANDWIDTH = "Memory bandwidth (Torvane)"
SCALING = "Memory bandwidth against workers (Torvane)"
HAND_OFF = "Core-to-core hand-offs (Pellicot)"
HEATMAP = "Hand-off between every pair (Tesselot)"
SPREAD = "Spread of the hand-offs (Tesselot's pairs and Pellicot's runs)"

SAME_L3 = [54.7, 103.6, 58.6, 164.1, 131.0]


def run_with(*kinds, host="epyc-1", pairs=None):
    made = []
    if "latency" in kinds:
        made += [measurement(quarnel.latency_measurement, (64, 10), 1.2, 1.3),
                 measurement(quarnel.latency_measurement, (16 << 20, 10), 5.5, 5.6)]
    if "bandwidth" in kinds:
        made += [measurement(torvane.bandwidth_measurement, ("Write",), 38000, 39000),
                 measurement(torvane.bandwidth_measurement, ("Read",), 41000, 42000)]
    if "scaling" in kinds:
        made += [measurement(torvane.scaling_measurement, ("Read", workers, range(workers)),
                             9000 * workers) for workers in (1, 2, 4)]
    if "hand_off" in kinds:
        made += [measurement(pellicot.hand_off_measurement, ("same L3 group",), *SAME_L3)]
    run = result_of(*made, repeat=5)
    run["machine"] = dict(MACHINE, hostname=host)
    if "matrix" in kinds:
        run["matrix"] = {"program": "Tesselot", "arguments": [], "pairs": pairs or recorded_pairs()}
    return run


def panel_titles(figure):
    return [axes.get_title().split(",")[0].split("\n")[0] for axes in figure.axes
            if axes.get_title()]


def panel(figure, title):
    return next(axes for axes in figure.axes if axes.get_title().startswith(title))


def all_pairs(count):
    return [{"first": first, "second": second, "first_l3_group": first // 8,
             "second_l3_group": second // 8, "median_ns": 30.0 + first + second,
             "minimum_ns": 25.0, "pinned": True}
            for first in range(count) for second in range(first + 1, count)]


@needs_library("matplotlib")
class Layout(unittest.TestCase):
    def test_the_panels_a_run_has_and_no_empty_slot(self):
        cases = [
            # (the run's measurements, panel titles, (row, first column, end column) of each)
            (("latency", "bandwidth", "scaling", "hand_off"),
             [LATENCY, BANDWIDTH, SCALING, HAND_OFF], [(0, 0, 1), (0, 1, 2), (1, 0, 1), (1, 1, 2)]),
            (("latency", "bandwidth", "hand_off"),
             [LATENCY, BANDWIDTH, HAND_OFF], [(0, 0, 1), (0, 1, 2), (1, 0, 2)]),
            (("bandwidth",), [BANDWIDTH], [(0, 0, 2)]),
            (("latency", "hand_off", "matrix"),
             [LATENCY, HAND_OFF, HEATMAP, SPREAD], [(0, 0, 1), (0, 1, 2), (1, 0, 2), (2, 0, 2)]),
            (("bandwidth", "matrix"), [BANDWIDTH, HEATMAP, SPREAD], [(0, 0, 2), (1, 0, 2), (2, 0, 2)]),
        ]
        for kinds, titles, places in cases:
            with self.subTest(kinds=kinds):
                run = run_with(*kinds)
                figure = picture.build_figure([run], ["this run"], programs.PICTURE)
                self.assertEqual(panel_titles(figure), titles)
                self.assertTrue(all(axes.get_visible() for axes in figure.axes))
                self.assertEqual(picture.grid_places(picture.panels_of([run], ["this run"], programs.PICTURE)), places)

    def test_a_panel_where_any_run_has_its_values(self):
        figure = picture.build_figure([run_with("bandwidth"), run_with("bandwidth", "scaling")],
                                   ["old", "new"], programs.PICTURE)
        self.assertEqual(panel_titles(figure), [BANDWIDTH, SCALING])
        figure = picture.build_figure([run_with()], ["empty"], programs.PICTURE)
        self.assertEqual(panel_titles(figure), [])
        self.assertEqual([text.get_text() for text in figure.axes[0].texts],
                         ["No measurement has a value to draw."])

    def test_the_title_names_host_date_and_labels_clear_of_the_panels(self):
        runs = [run_with("latency", "bandwidth", "hand_off", host=f"epyc-{n}") for n in range(4)]
        runs[3]["settings"]["repeat"] = 3
        figure = picture.build_figure(runs, ["before", "bios", "after", "again"], programs.PICTURE)
        title = figure._suptitle.get_text()
        self.assertTrue(title.startswith("Test Processor 9000, different runs of each\n"), title)
        for host, label in zip(("epyc-0", "epyc-1", "epyc-2", "epyc-3"),
                               ("before", "bios", "after", "again")):
            self.assertIn(f"{label}: {host}, 2026-12-20", title)
        renderer = figure.canvas.get_renderer()
        figure.draw(renderer)
        title_bottom = figure._suptitle.get_window_extent(renderer).y0
        for axes in figure.axes:
            self.assertLess(axes.title.get_window_extent(renderer).y1, title_bottom,
                            axes.get_title())

    def test_a_run_without_a_host_in_its_record(self):
        run = run_with("bandwidth")
        del run["machine"]["hostname"]
        self.assertIn("this run: unknown host, 2026-12-20",
                      picture.build_figure([run], ["this run"], programs.PICTURE)._suptitle.get_text())


@needs_library("matplotlib")
class Values(unittest.TestCase):
    def test_every_run_of_a_hand_off_a_point_beside_its_median(self):
        figure = picture.build_figure([run_with("hand_off")], ["this run"], programs.PICTURE)
        axes = panel(figure, HAND_OFF)
        points = [list(line.get_ydata()) for line in axes.lines if line.get_marker() == "o"]
        self.assertEqual(points, [SAME_L3])
        self.assertEqual([bar.get_height() for bar in axes.patches], [103.6])
        self.assertEqual([text.get_text() for text in axes.texts], ["104"])
        # The label stands above the highest point, where no point or bar crosses it.
        self.assertEqual(axes.texts[0].xy[1], max(SAME_L3))
        self.assertGreater(axes.get_ylim()[1], max(SAME_L3) * 1.1)

    def test_bandwidths_in_the_tables_gigabytes(self):
        axes = panel(picture.build_figure([run_with("bandwidth")], ["this run"], programs.PICTURE), BANDWIDTH)
        points = [list(line.get_ydata()) for line in axes.lines if line.get_marker() == "o"]
        self.assertEqual([[round(value, 2) for value in run] for run in points],
                         [[39.85, 40.89], [42.99, 44.04]])
        self.assertIn("GB/s", axes.get_ylabel())

    def test_latency_with_room_above_the_highest_point(self):
        axes = panel(picture.build_figure([run_with("latency")], ["this run"], programs.PICTURE), LATENCY)
        self.assertEqual(axes.get_ylim()[0], 0)
        self.assertGreater(axes.get_ylim()[1], 5.6 * 1.1)


@needs_library("matplotlib")
class Heatmap(unittest.TestCase):
    def test_values_in_the_cells_up_to_24_processors_and_the_diagonal_marked(self):
        for count, values_shown in ((4, True), (24, True), (25, False)):
            with self.subTest(processors=count):
                pairs = recorded_pairs() if count == 4 else all_pairs(count)
                figure = picture.build_figure([run_with("matrix", pairs=pairs)], ["this run"], programs.PICTURE)
                axes = panel(figure, HEATMAP)
                cells = [text.get_text() for text in axes.texts]
                self.assertEqual(len(cells), count * (count - 1) if values_shown else 0)
                diagonal = next(line for line in axes.lines if line.get_label() == "no pair")
                self.assertEqual(list(diagonal.get_xdata()), list(range(count)))
                self.assertEqual(list(diagonal.get_ydata()), list(range(count)))
        self.assertIn("30", [text.get_text() for text in panel(
            picture.build_figure([run_with("matrix")], ["this run"], programs.PICTURE), HEATMAP).texts])

    def test_the_colour_bar_says_lower_is_faster_and_l3_boundaries_are_drawn(self):
        figure = picture.build_figure([run_with("matrix", pairs=all_pairs(16))], ["this run"], programs.PICTURE)
        colour_bar = next(axes for axes in figure.axes if "lower is faster" in axes.get_ylabel())
        self.assertIn("one-way hand-off (ns)", colour_bar.get_ylabel())
        axes = panel(figure, HEATMAP)
        boundaries = [line for line in axes.lines if line.get_label() != "no pair"]
        self.assertEqual(sorted({tuple(line.get_xdata()) if line.get_xdata()[0] == line.get_xdata()[1]
                                 else tuple(line.get_ydata()) for line in boundaries}),
                         [(7.5, 7.5)])


if __name__ == "__main__":
    unittest.main()
