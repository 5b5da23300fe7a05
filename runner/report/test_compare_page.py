"""Saved runs side by side on the report page and in the compare command's picture."""
import dataclasses
import contextlib
import json
import os
import unittest
from unittest import mock

from programs import pellicot, quarnel, torvane
from fixtures.libraries import needs_library
from fixtures.made_up import MACHINE, bandwidths, measurement, result_of
from fixtures.whole_run import SavedRuns
from results import storage


@contextlib.contextmanager
def keeping_figures(figures):
    """Each figure the picture builds, appended to `figures` as well as drawn."""
    from report import picture as plot
    build_figure = plot.build_figure

    def kept(*arguments, **options):
        figures.append(build_figure(*arguments, **options))
        return figures[-1]

    with mock.patch.object(plot, "build_figure", kept):
        yield


class ComparePage(SavedRuns):
    def test_the_report_page_of_the_runs(self):
        files = [self.saved(f"run{number}.json", result_of(
            *bandwidths((40000 + number, 41000, 42000)),
            measurement(pellicot.hand_off_measurement, ("same L3 group",), 55.0, 164.0, 58.0)))
            for number in range(2)]
        page = os.path.join(self.directory, "runs.html")
        status, _, errors = self.compare(*files, "--html", page)
        self.assertEqual((status, errors), (0, f"Wrote the report page {page}.\n"))
        with open(page, encoding="utf-8") as file:
            text = file.read()
        results = text.split('<table class="results">')[1].split("</table>")[0]
        self.assertEqual(results.count("<tr>"), 4)  # the header and a row per measurement
        self.assertIn("58.00 (55.00..164.00) unstable", text)
        self.assertIn("<svg", text)
        self.assertNotRegex(text, r"\s(src|href)=")  # nothing to fetch
        for arguments, error in [
                ([*files, "--html", os.path.join(self.directory, "runs.txt")],
                 "name a page ending in .html"),
                ([*files, "--html", page, "--plot", page], "matplotlib writes no picture"),
                ([files[0], self.saved("run.html", result_of()), "--html",
                  os.path.join(self.directory, "run.html")], "names the same file as the run to compare")]:
            with self.subTest(arguments=arguments):
                status, text, errors = self.compare(*arguments)
                self.assertEqual((status, text), (2, ""))
                self.assertIn(error, errors)

    @needs_library("matplotlib")
    def test_names_that_no_utf8_page_holds_are_written_escaped(self):
        # A file name of bytes that are not UTF-8, and a saved hostname of a lone
        # surrogate, which JSON's \ud800 gives.
        odd_name = self.saved(os.fsdecode(os.fsencode(self.directory) + b"/run-\xff.json"),
                              result_of(*bandwidths((1, 2, 3))))
        odd_host = os.path.join(self.directory, "host.json")
        with open(odd_host, "w", encoding="ascii") as file:
            file.write(json.dumps(dict(result_of(*bandwidths((1, 2, 3))),
                                       machine=dict(MACHINE, hostname="bench\ud800")),
                                  default=storage.saved_form))
        page, picture = (os.path.join(self.directory, name) for name in ("runs.html", "runs.png"))
        for labels, shown in [([], "run-\\xff.json"), (["--label", os.fsdecode(b"lab\xfe")], "lab\\xfe")]:
            with self.subTest(labels=labels):
                status, text, errors = self.compare(odd_name, odd_host, *labels, "--html", page,
                                                    "--plot", picture)
                self.assertEqual((status, errors), (0, f"Drew the picture in {picture}.\n"
                                                       f"Wrote the report page {page}.\n"))
                with open(page, encoding="utf-8") as file:
                    written = file.read()
                self.assertIn(shown, text)
                self.assertIn(shown, written)
                self.assertIn("Host:            bench\\ud800", written)

    @needs_library("matplotlib")
    def test_names_with_dollars_are_drawn_as_they_are(self):
        run = result_of(*bandwidths((1, 2, 3)),
                        measurement(pellicot.hand_off_measurement, ("same L3 group",), 55.0, 58.0))
        run["measurements"][0] = dataclasses.replace(run["measurements"][0], name="Write $\\q$ bandwidth")
        files = [self.saved("plain.json", run),
                 self.saved("dollars.json", dict(run, machine=dict(
                     MACHINE, hostname="$\\frac$", processor="Test $x^2$ $\\frac$ 9000")))]
        page, picture = (os.path.join(self.directory, name) for name in ("runs.html", "runs.png"))
        figures = []
        with keeping_figures(figures):
            status, _, errors = self.compare(*files, "--label", "$\\q$", "--html", page,
                                             "--plot", picture)
        self.assertEqual((status, errors), (0, f"Drew the picture in {picture}.\n"
                                               f"Wrote the report page {page}.\n"))
        drawn = {text.get_text() for figure in figures for text in figure.findobj(
            lambda artist: hasattr(artist, "get_text")) if "$" in text.get_text()}
        self.assertTrue(drawn)
        for text in drawn:  # what matplotlib shows: the text, no mathematics
            self.assertFalse(text.replace(r"\$", "").count("$"), text)

    @needs_library("matplotlib")
    def test_every_run_drawn_in_the_same_panels(self):
        scaled = [measurement(torvane.scaling_measurement, (kind, workers, range(workers)),
                              rate * workers, rate * workers + 100)
                  for kind, rate in (("Write", 9000), ("Read", 12000)) for workers in (1, 2, 4)]
        files = [self.saved(f"run{number}.json", result_of(
            *bandwidths((40000 + number, 41000)),
            measurement(pellicot.hand_off_measurement, ("same L3 group",), 70.0 + number, 71.0),
            measurement(quarnel.latency_measurement, (64, 10), 8.0, 8.5),
            measurement(quarnel.latency_measurement, (4096, 10), 80.0, 85.5),
            *(scaled if number else [])))
            for number in range(3)]
        picture = os.path.join(self.directory, "runs.png")
        figures = []
        with keeping_figures(figures):
            status, _, errors = self.compare(*files, "--plot", picture)
        self.assertEqual((status, errors), (0, f"Drew the picture in {picture}.\n"))
        self.assertTrue(os.path.isfile(picture))
        figure, = figures
        titles = {axes.get_title(): axes for axes in figure.axes}
        self.assertEqual(sorted(titles), sorted([
            "Strided memory latency (Quarnel)", "Memory bandwidth (Torvane)",
            "Memory bandwidth against workers (Torvane)", "Core-to-core hand-offs (Pellicot)"]))
        for number in range(3):
            self.assertIn(f"run{number}.json", figure._suptitle.get_text())

        def points(title):
            return [[round(value, 2) for value in line.get_ydata()]
                    for line in titles[title].lines if line.get_marker() == "o"]

        # Each run's own values, in GB/s and ns: Write then Read, the same L3 group.
        self.assertEqual(points("Memory bandwidth (Torvane)"),
                         [[41.94, 42.99], [41.94, 42.99, 44.04]] * 2 + [[41.95, 42.99], [41.94, 42.99, 44.04]])
        self.assertEqual(points("Core-to-core hand-offs (Pellicot)"), [[70.0, 71.0], [71.0, 71.0], [72.0, 71.0]])


if __name__ == "__main__":
    unittest.main()
