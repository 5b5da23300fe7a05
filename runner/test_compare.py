"""Saved runs side by side: the table, the verdicts, the compare command and its plot."""
import importlib.util
import io
import os
import re
import shutil
import tempfile
import unittest
from unittest import mock

import compare
import report
import storage
import suite_measure
import verdicts
from test_report import MACHINE, measurement, result_of, row

HAS_SCIPY = importlib.util.find_spec("scipy") is not None
HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


def bandwidths(write, read=(40000, 41000, 42000)):
    return [measurement(report.bandwidth_measurement, ("Write",), *write),
            measurement(report.bandwidth_measurement, ("Read",), *read)]


class Table(unittest.TestCase):
    def test_change_of_each_median_against_the_first_and_whether_it_lies_within_the_spread(self):
        earlier = result_of(
            *bandwidths((40000, 41000, 42000)),
            measurement(report.latency_measurement, (64, 10), 10.0, 11.0, 12.0),
            measurement(report.latency_measurement, (256, 10), 10.0, 11.0, 12.0),
            measurement(report.hand_off_measurement, ("other L3 group",), {}, {}, {}),
            measurement(report.latency_measurement, (4096, 10), 300.0))
        earlier["machine"] = dict(MACHINE, memory_bytes=32 * 2**30)
        current = result_of(
            *bandwidths((41500, 43000, 44000), (36000, 37000, 39000)),
            measurement(report.latency_measurement, (64, 10), 8.0, 8.5, 9.0),
            measurement(report.latency_measurement, (256, 10), 14.0, 13.0, 13.5),
            measurement(report.hand_off_measurement, ("other L3 group",), {}, {}, {}),
            measurement(report.latency_measurement, (16 << 20, 10), 9.0))
        text = compare.render_comparison([earlier, current], ["old.json", "this run"])
        self.assertIn("2 runs side by side: median (min..max) of each, and the change of each "
                      "median against old.json:\n"
                      "  old.json: measured 2026-12-20T08:00:00+00:00, 3 runs of each\n", text)
        self.assertIn(f"  memory_bytes: {32 * 2**30} in old.json, {16 * 2**30} in this run\n", text)
        self.assertRegex(row(text, "Write bandwidth"),
                         r"41000 \(40000\.\.42000\)\s+43000 \(41500\.\.44000\)\s+\+4\.9 %  within the spread$")
        self.assertRegex(row(text, "Read bandwidth"), r"-9\.8 %  worse, beyond the spread$")
        self.assertRegex(row(text, "Latency, stride 64 B"), r"-22\.7 %  better, beyond the spread$")
        self.assertRegex(row(text, "Latency, stride 256 B"), r"\+22\.7 %  worse, beyond the spread$")
        self.assertRegex(row(text, "Hand-off, other L3 group"),
                         r"not measured\s+not measured\s+nothing to compare$")
        self.assertRegex(row(text, "Latency, stride 16 MiB"), r"missing\s+9\.00 \(9\.00\.\.9\.00\)$")
        self.assertRegex(row(text, "Latency, stride 4 KiB"), r"300\.00 \(300\.00\.\.300\.00\)\s+missing$")
        self.assertIn("A verdict without a p-value compares the min..max ranges only, the weaker "
                      "reading", text)

    def test_an_interrupted_run_and_another_repeat_count_are_named(self):
        earlier = result_of(
            measurement(report.bandwidth_measurement, ("Write",), 40000, planned=2),
            measurement(report.latency_measurement, (64, 10), planned=2), repeat=2)
        earlier["interrupted"] = True
        current = result_of(
            measurement(report.bandwidth_measurement, ("Write",), 41000, 42000, 43000),
            measurement(report.latency_measurement, (64, 10), 1.0, 2.0, 3.0))
        text = compare.render_comparison([earlier, current], ["old.json", "this run"])
        self.assertIn("  The runs have different numbers of repeats: their spreads are not "
                      "alike.\n", text)
        self.assertIn("  old.json was interrupted; missing or incomplete: Write bandwidth "
                      "(1 of 2 runs), Latency, stride 64 B (0 of 2 runs)\n", text)
        self.assertNotIn("this run was interrupted", text)
        self.assertRegex(row(text, "Latency, stride 64 B"),
                         r"interrupted\s+2\.00 \(1\.00\.\.3\.00\)\s+nothing to compare$")

    def test_labels_and_names_with_control_characters_show_escaped(self):
        earlier = result_of(*bandwidths((40000, 41000, 42000)))
        earlier["measurements"][0]["name"] = "Write\x1b[2J bandwidth"
        earlier["machine"] = dict(MACHINE, kernel="6.1.0\nforged line")
        text = compare.render_comparison([earlier, result_of(*bandwidths((1, 2, 3)))],
                                         ["old\nrun", "\x1b]0;title\x07"])
        self.assertNotRegex(text, "[\x00-\x08\x0b-\x1f\x7f]")
        for shown in (r"old\nrun: measured", r"\x1b]0;title\x07", r"Write\x1b[2J bandwidth",
                      r"6.1.0\nforged line in old\nrun"):
            self.assertIn(shown, text)


class Verdicts(unittest.TestCase):
    def test_a_rank_test_where_the_repeats_allow_it_else_the_overlap_of_the_ranges(self):
        cases = [
            # (values, baseline values, better, verdict, by the rank test)
            ([10.0], [11.0], "lower", "one run each: no spread to judge by", False),
            ([], [11.0], "lower", "nothing to compare", False),
            # 3 against 3 or 4: no outcome of the test could reach p < 0.05.
            ([1, 2, 3], [4, 5, 6], "lower", "better, beyond the spread", False),
            ([1, 2, 5], [4, 5, 6], "lower", "within the spread", False),
            ([1, 2, 3], [4, 5, 6, 7], "higher", "worse, beyond the spread", False),
            ([1, 2, 3, 4], [5, 6, 7, 8], "higher", "worse (p = 0.029)", True),
            ([1, 2, 3], [4, 5, 6, 7, 8], "lower", "better (p = 0.036)", True),
            ([1, 2, 3, 4, 5], [6, 7, 8, 9, 10], "lower", "better (p = 0.008)", True),
            # Ranges that overlap, and yet one run's values lie almost all below the other's.
            ([1, 2, 3, 4, 6], [5, 7, 8, 9, 10], "lower", "better (p = 0.016)", True),
            ([1, 2, 3, 6, 7], [4, 5, 8, 9, 10], "lower", "no significant change (p = 0.095)", True),
            ([5, 5, 5, 5], [5, 5, 5, 5], "higher", "no significant change (p = 1.000)", True),
        ]
        for values, baseline, better, text, by_rank_test in cases:
            with self.subTest(values=values, baseline=baseline):
                if by_rank_test and not HAS_SCIPY:
                    self.skipTest("scipy is not installed")
                verdict = verdicts.judge(values, baseline, better)
                self.assertEqual((verdict.text, verdict.by_rank_test), (text, by_rank_test))

    def test_without_scipy_the_ranges_decide_and_the_notes_say_why(self):
        with mock.patch.object(verdicts, "scipy_stats", return_value=None):
            verdict = verdicts.judge([1, 2, 3, 4, 6], [5, 7, 8, 9, 10], "lower")
            self.assertEqual((verdict.text, verdict.by_rank_test), ("within the spread", False))
            self.assertEqual(verdicts.reading_notes([verdict]), [
                "A verdict without a p-value compares the min..max ranges only, the weaker "
                "reading: scipy is not installed (apt-get install python3-scipy) to test them."])


class CompareCommand(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def saved(self, name, run):
        path = os.path.join(self.directory, name)
        storage.save_run(run, path)
        return path

    def compare(self, *arguments):
        stdout, stderr = io.StringIO(), io.StringIO()
        status = suite_measure.main(["compare", *arguments], stdout=stdout, stderr=stderr)
        return status, stdout.getvalue(), stderr.getvalue()

    def test_five_runs_one_lacking_a_measurement_named_by_label_or_file(self):
        files = []
        for number in range(5):
            latency = [] if number == 2 else [
                measurement(report.latency_measurement, (64, 10), 8.0 + number, 8.5 + number)]
            run = result_of(*bandwidths((40000 + 1000 * number, 41000 + 1000 * number)),
                            *latency, repeat=2)
            if number == 4:
                run["machine"] = dict(MACHINE, kernel="6.12.0")
            files.append(self.saved(f"run{number}.json", run))
        status, text, errors = self.compare(*files, "--label", "before", "--label", "bios")
        self.assertEqual((status, errors), (0, ""))
        labels = ["before", "bios", *files[2:]]
        self.assertIn("5 runs side by side", text)
        self.assertIn("  kernel: " + ", ".join(f"{kernel} in {label}" for kernel, label in
                                               zip(["6.1.0"] * 4 + ["6.12.0"], labels)), text)
        self.assertRegex(text, r"Measurement\s+Unit\s+before\s+bios\s+change\s+"
                               + "".join(re.escape(file) + r"\s+change\s+" for file in files[2:]))
        self.assertRegex(row(text, "Latency, stride 64 B"),
                         r"8\.25 \(8\.00\.\.8\.50\)\s+9\.25 \(9\.00\.\.9\.50\)\s+\+12\.1 %  worse, "
                         r"beyond the spread\s+missing\s+11\.25 \(11\.00\.\.11\.50\)\s+\+36\.4 %")
        self.assertNotRegex(text, r"\b0\.00\b")

    @unittest.skipUnless(HAS_SCIPY, "scipy is not installed")
    def test_runs_of_different_repeat_counts_judged_by_the_rank_test(self):
        baseline = self.saved("five.json", result_of(
            *bandwidths((39000, 40000, 41000, 42000, 43000), (30000, 31000, 32000, 33000, 34000)),
            repeat=5))
        later = self.saved("six.json", result_of(
            *bandwidths((41000, 42000, 43000, 44000, 45000, 46000),
                        (40000, 41000, 42000, 43000, 44000, 45000)), repeat=6))
        status, text, _ = self.compare(baseline, later)
        self.assertEqual(status, 0)
        self.assertIn("The runs have different numbers of repeats", text)
        self.assertRegex(row(text, "Write bandwidth"),
                         r"\+6\.1 %  no significant change \(p = 0\.066\)$")
        self.assertRegex(row(text, "Read bandwidth"), r"\+32\.8 %  better \(p = 0\.004\)$")
        self.assertIn("A verdict with a p-value is a two-sided Mann-Whitney U test", text)

    def test_unusable_commands_and_files_show_nothing(self):
        good = self.saved("good.json", result_of(*bandwidths((1, 2, 3))))
        broken = os.path.join(self.directory, "broken.json")
        with open(broken, "w", encoding="utf-8") as file:
            file.write("{}")
        # Nobody writes to it: reading it would wait for ever.
        fifo = os.path.join(self.directory, "fifo")
        os.mkfifo(fifo)
        cases = [([good], "compare needs two or more saved runs"),
                 ([good, fifo], f"cannot read {fifo}: it is not a regular file"),
                 ([good, broken], f"{broken} is not a measurement saved by this tool"),
                 ([good, good, "--label", "a", "--label", "b", "--label", "c"],
                  "3 labels for 2 runs")]
        if HAS_MATPLOTLIB:
            # A run saved under a picture's name is still not to be drawn over.
            oddly_named = self.saved("run.png", result_of(*bandwidths((1, 2, 3))))
            cases.append(([good, oddly_named, "--plot", oddly_named],
                          f"--plot {oddly_named} names the same file as the run to compare "
                          f"{oddly_named}, which it would be written over"))
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                status, text, errors = self.compare(*arguments)
                self.assertEqual((status, text), (2, ""))
                self.assertEqual(errors, f"suite_measure: {message}\n")

    def test_the_measuring_options_are_the_default_verb(self):
        self.assertEqual(suite_measure.parse_arguments(["--repeat", "3", "--json", "x.json"]).verb,
                         "measure")
        self.assertEqual(suite_measure.parse_arguments(["compare", "a.json", "b.json"]).files,
                         ["a.json", "b.json"])

    @unittest.skipUnless(HAS_MATPLOTLIB, "matplotlib is not installed")
    def test_every_run_drawn_in_the_same_panels(self):
        scaled = [measurement(report.scaling_measurement, (kind, workers, range(workers)),
                              rate * workers, rate * workers + 100)
                  for kind, rate in (("Write", 9000), ("Read", 12000)) for workers in (1, 2, 4)]
        files = [self.saved(f"run{number}.json", result_of(
            *bandwidths((40000 + number, 41000)),
            measurement(report.hand_off_measurement, ("same L3 group",), 70.0 + number, 71.0),
            measurement(report.latency_measurement, (64, 10), 8.0, 8.5),
            measurement(report.latency_measurement, (4096, 10), 80.0, 85.5),
            *(scaled if number else [])))
            for number in range(3)]
        picture = os.path.join(self.directory, "runs.png")
        status, _, errors = self.compare(*files, "--plot", picture)
        self.assertEqual((status, errors), (0, ""))
        with open(picture, "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
