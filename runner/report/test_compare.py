"""Saved runs side by side: the table, the verdicts, the compare command and its picture."""
import dataclasses
import importlib.util
import os
import re
import unittest

from programs import pellicot, quarnel, torvane
from report import compare
import suite_measure
from fixtures.configured import CONFIGURED
from fixtures.libraries import library_missing, needs_library
from fixtures.made_up import MACHINE, bandwidths, measurement, result_of
from fixtures.printed import block
from fixtures.whole_run import SavedRuns

HAS_SCIPY = importlib.util.find_spec("scipy") is not None
HAS_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None


class Table(unittest.TestCase):
    def test_change_of_each_median_against_the_first_and_whether_it_lies_within_the_spread(self):
        earlier = result_of(
            *bandwidths((40000, 41000, 42000)),
            measurement(quarnel.latency_measurement, (64, 10), 10.0, 11.0, 12.0),
            measurement(quarnel.latency_measurement, (256, 10), 10.0, 11.0, 12.0),
            measurement(pellicot.hand_off_measurement, ("other L3 group",), {}, {}, {}),
            measurement(quarnel.latency_measurement, (4096, 10), 300.0))
        earlier["machine"] = dict(MACHINE, memory_bytes=32 * 2**30)
        current = result_of(
            *bandwidths((41500, 43000, 44000), (36000, 37000, 39000)),
            measurement(quarnel.latency_measurement, (64, 10), 8.0, 8.5, 9.0),
            measurement(quarnel.latency_measurement, (256, 10), 14.0, 13.0, 13.5),
            measurement(pellicot.hand_off_measurement, ("other L3 group",), {}, {}, {}),
            measurement(quarnel.latency_measurement, (16 << 20, 10), 9.0))
        text = compare.render_comparison(compare.compare_runs([earlier, current]), ["old.json", "this run"])
        self.assertIn("2 runs side by side: median (min..max) of each, and the change of each "
                      "median against old.json:\n"
                      "  [1] old.json: measured 2026-12-20T08:00:00+00:00, 3 runs of each\n", text)
        self.assertIn(f"  memory_bytes: {32 * 2**30} in old.json, {16 * 2**30} in this run\n", text)
        cases = [
            ("Write bandwidth (MiB/s, higher is better)", [r"41000 \(40000\.\.42000\)",
                                         r"43000 \(41500\.\.44000\)\s+\+4\.9 % \(range -1\.2 to \+9\.8\)  within the spread"]),
            ("Read bandwidth (MiB/s, higher is better)", [r"41000 \(40000\.\.42000\)",
                                        r"37000 \(36000\.\.39000\)\s+-9\.8 % \(range -14\.6 to -2\.4\)  worse, beyond the spread"]),
            ("Latency, stride 64 B (ns, lower is better)", [r"11\.00 \(10\.00\.\.12\.00\)",
                                           r"8\.50 \(8\.00\.\.9\.00\)\s+-22\.7 % \(range -36\.4 to -9\.1\)  better, beyond the spread"]),
            ("Latency, stride 256 B (ns, lower is better)", [r".*", r".*\+22\.7 % \(range \+9\.1 to \+36\.4\)  worse, beyond the spread"]),
            ("Hand-off, other L3 group (ns, lower is better)", [r"not measured", r"not measured\s+nothing to compare"]),
            ("Latency, stride 16 MiB (ns, lower is better)", [r"missing", r"9\.00 \(9\.00\.\.9\.00\)"]),
            ("Latency, stride 4 KiB (ns, lower is better)", [r"300\.00 \(300\.00\.\.300\.00\)", r"missing"]),
        ]
        for heading, patterns in cases:
            with self.subTest(heading=heading):
                self.assertIn("\n" + heading + "\n", text)
                lines = block(text, heading[:heading.index(" (")])
                self.assertEqual(len(lines), 2)
                for line, pattern in zip(lines, patterns):
                    self.assertRegex(line, f"^{pattern}$")
        self.assertIn("min..max ranges only, the weaker reading" if HAS_SCIPY
                      else "min..max ranges, the weaker reading", text.replace("\n", " "))

    def test_values_in_another_unit_get_no_change_and_no_verdict(self):
        # 41 GB/s against 41000 MiB/s is no 99.9 % drop.
        earlier = result_of(*bandwidths((40000, 41000, 42000)))
        current = result_of(*bandwidths((40000, 41000, 42000)))
        current["measurements"][1] = dataclasses.replace(
            measurement(torvane.bandwidth_measurement, ("Read",), 41.0, 42.0, 43.0), unit="GB/s")
        text = compare.render_comparison(compare.compare_runs([earlier, current]), ["old.json", "this run"])
        self.assertRegex(block(text, "Read bandwidth")[1], r"\s+in GB/s, not MiB/s$")
        self.assertRegex(block(text, "Write bandwidth")[1], r"\+0\.0 % \(range -4\.9 to \+4\.9\)  within the spread$")

    def test_an_interrupted_run_and_another_repeat_count_are_named(self):
        earlier = result_of(
            measurement(torvane.bandwidth_measurement, ("Write",), 40000, planned=2),
            measurement(quarnel.latency_measurement, (64, 10), planned=2), repeat=2)
        earlier["interrupted"] = True
        current = result_of(
            measurement(torvane.bandwidth_measurement, ("Write",), 41000, 42000, 43000),
            measurement(quarnel.latency_measurement, (64, 10), 1.0, 2.0, 3.0))
        text = compare.render_comparison(compare.compare_runs([earlier, current]), ["old.json", "this run"])
        self.assertIn("  The runs have different numbers of repeats: their spreads are not "
                      "alike.\n", text)
        self.assertIn("  old.json was interrupted; missing or incomplete: Write bandwidth "
                      "(1 of 2 runs), Latency, stride 64 B (0 of 2 runs)\n", text)
        self.assertNotIn("this run was interrupted", text)
        self.assertEqual(block(text, "Latency, stride 64 B")[0], "interrupted")
        self.assertRegex(block(text, "Latency, stride 64 B")[1],
                         r"^2\.00 \(1\.00\.\.3\.00\) unstable\s+nothing to compare$")

    def test_labels_and_names_with_control_characters_show_escaped(self):
        earlier = result_of(*bandwidths((40000, 41000, 42000)))
        earlier["measurements"][0] = dataclasses.replace(earlier["measurements"][0], name="Write\x1b[2J bandwidth")
        earlier["machine"] = dict(MACHINE, kernel="6.1.0\nforged line")
        text = compare.render_comparison(compare.compare_runs([earlier, result_of(*bandwidths((1, 2, 3)))]),
                                         ["old\nrun", "\x1b]0;title\x07"])
        self.assertNotRegex(text, "[\x00-\x08\x0b-\x1f\x7f]")
        for shown in (r"old\nrun: measured", r"\x1b]0;title\x07", r"Write\x1b[2J bandwidth",
                      r"6.1.0\nforged line in old\nrun"):
            self.assertIn(shown, text)


class CompareCommand(SavedRuns):
    def test_five_runs_one_lacking_a_measurement_named_by_label_or_file(self):
        files = []
        for number in range(5):
            latency = [] if number == 2 else [
                measurement(quarnel.latency_measurement, (64, 10), 8.0 + number, 8.5 + number)]
            run = result_of(*bandwidths((40000 + 1000 * number, 41000 + 1000 * number)),
                            *latency, repeat=2)
            if number == 4:
                run["machine"] = dict(MACHINE, kernel="6.12.0")
            files.append(self.saved(f"run{number}.json", run))
        bios = "bios 2.07, every memory channel's interleaving set to auto, SMT off"
        status, text, errors = self.compare(*files, "--label", "before", "--label", bios)
        self.assertEqual((status, errors), (0, ""))
        labels = ["before", bios, *files[2:]]
        self.assertIn("5 runs side by side", text)
        self.assertIn("  kernel: " + ", ".join(f"{kernel} in {label}" for kernel, label in
                                               zip(["6.1.0"] * 4 + ["6.12.0"], labels)), text)
        # A label too long for the table: it names the runs by their tags.
        self.assertRegex(text, r"\n  \[1\] before: measured .*\n  \[2\] " + re.escape(bios)
                         + r": measured .*\n"
                         + "".join(rf"  \[{n}\] {re.escape(file)}: measured .*\n"
                                   for n, file in enumerate(files[2:], 3)))
        self.assertRegex(text, r"\nMeasurement, run\s+median \(min\.\.max\)\s+change against \[1\]\n")
        lines = block(text, "Latency, stride 64 B")
        self.assertEqual([lines[0], lines[2]], ["8.25 (8.00..8.50)", "missing"])
        self.assertRegex(lines[1], r"^9\.25 \(9\.00\.\.9\.50\)\s+\+12\.1 % \(range \+6\.1 to \+18\.2\)  worse, beyond the spread$")
        self.assertRegex(lines[3], r"^11\.25 \(11\.00\.\.11\.50\)\s+\+36\.4 %")
        table = text[text.index("Measurement, run"):]
        self.assertLessEqual(max(map(len, table.splitlines())), compare.TABLE_COLUMNS, table)
        self.assertNotRegex(text, r"\b0\.00\b")

    def test_a_saved_runs_marks_show_beside_its_figures(self):
        # (the repeats of the later run's Write bandwidth, the marks its cell ends with)
        cases = [([41000, {"value": 42000, "disturbed": True}], " disturbed"),
                 ([41000, {"value": 42000, "marks": ["misplaced"], "disturbed": True}], " misplaced disturbed"),
                 ([{"value": 20000, "disturbed": True}, 42000], " unstable disturbed"),
                 ([41000, 42000], "")]
        baseline = self.saved("old.json", result_of(*bandwidths((40000, 41000)), repeat=2))
        for repeats, marks in cases:
            with self.subTest(repeats=repeats):
                later = self.saved("new.json", result_of(*bandwidths(repeats), repeat=2))
                status, text, errors = self.compare(baseline, later)
                self.assertEqual((status, errors), (0, ""))
                self.assertRegex(block(text, "Write bandwidth")[1], rf"^\S+ \(\S+\){re.escape(marks)}  ")

    @needs_library("scipy")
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
        # Two tests, so Holm's correction doubles the smaller p and keeps the larger.
        # Too wide for one line of 100 columns, the verdict goes below its change; one
        # that fits stays beside it.
        self.assertRegex(text, r"\n  \[2\] +43500 \(41000\.\.46000\)  \+6\.1 % \(\+0\.0 to \+12\.2\)\n"
                               r" +no significant change \(Holm p = 0\.066\)\n")
        self.assertRegex(text, r"\+32\.8 % \(\+25\.0 to \+40\.6\)  better \(Holm p = 0\.009\)\n")
        self.assertIn("A verdict with a p-value is a two-sided Mann-Whitney U test of the two "
                      "runs' values, its p corrected by Holm's method for the 2 tests of this "
                      "table", text.replace("\n", " "))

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
        if not HAS_MATPLOTLIB:
            self.skipTest(library_missing("matplotlib"))  # the picture's case was not tried

    def test_a_run_with_the_configuration_beside_runs_without_and_with_another(self):
        old = self.saved("old.json", result_of(*bandwidths((1, 2, 3))))
        first = self.saved("first.json", dict(result_of(*bandwidths((1, 2, 3))),
                                               machine={**MACHINE, **CONFIGURED}))
        other = dict(CONFIGURED, smt_active=False, hostname="bench2",
                     kernel_command_line="root=/dev/sda1 mitigations=off",
                     memory_modules=CONFIGURED["memory_modules"][:2],
                     frequency=dict(CONFIGURED["frequency"], governor="powersave"),
                     build=dict(CONFIGURED["build"], commit="1" * 40))
        second = self.saved("second.json", dict(result_of(*bandwidths((1, 2, 3))),
                                                machine={**MACHINE, **other, "kernel": "6.12.0"}))

        # Saved without the configuration: read, and nothing said to differ.
        status, text, errors = self.compare(old, first)
        self.assertEqual((status, errors), (0, ""))
        self.assertIn(f"{old} was saved without the configuration (memory modules, NUMA, SMT, "
                      f"frequency, huge pages, hypervisor, build): those are compared among the "
                      f"runs that record them.", " ".join(text.split()))
        self.assertLessEqual(max(len(line) for line in text.splitlines()
                                 if "saved without" in line), compare.TABLE_COLUMNS)
        self.assertNotRegex(text, r"\n  [a-z_.]+: .* in ")

        status, text, _ = self.compare(old, first, second, "--label", "old", "--label", "first",
                                       "--label", "second")
        self.assertEqual(status, 0)
        named = [line.split(":")[0].strip() for line in text.splitlines()
                 if re.match(r"  [a-z_.]+: .* in ", line)]
        self.assertEqual(named, ["memory_modules", "smt_active", "frequency.governor",
                                 "kernel_command_line", "kernel", "hostname", "build.commit"])
        self.assertIn("  memory_modules: not recorded in old, 2 x 32 GiB DDR5 at 4400 MT/s (rated "
                      "4800) Samsung M321R4GA3BB6-CQKET + 1 x 16 GiB DDR5 at 4800 MT/s Micron "
                      "Technology MTC10F1084S1RC48BA1 in first, 2 x 32 GiB DDR5 at 4400 MT/s "
                      "(rated 4800) Samsung M321R4GA3BB6-CQKET in second\n", text)
        self.assertIn("  smt_active: not recorded in old, on in first, off in second\n", text)

        if not HAS_MATPLOTLIB:
            self.skipTest(library_missing("matplotlib"))  # for the page that follows
        # The report page shows the same: each run's header and what differs.
        page = os.path.join(self.directory, "runs.html")
        status, _, _ = self.compare(old, first, second, "--html", page)
        self.assertEqual(status, 0)
        with open(page, encoding="utf-8") as file:
            shown = file.read()
        self.assertIn("SMT:             off", shown)
        self.assertIn("<h3>What differs</h3>", shown)
        self.assertIn("  smt_active: not recorded in ", shown)

    def test_the_measuring_options_are_the_default_verb(self):
        self.assertEqual(suite_measure.parse_arguments(["--repeat", "3", "--json", "x.json"]).verb,
                         "measure")
        self.assertEqual(suite_measure.parse_arguments(["compare", "a.json", "b.json"]).files,
                         ["a.json", "b.json"])

    @needs_library("matplotlib")
    def test_a_failed_row_shows_failed_and_gets_no_verdict_in_text_page_and_record(self):
        failing = {"error": "Quarnel failed: exit status 1"}
        figures = (10.0, 11.0, 12.0)
        cases = [
            # (name, the first run's repeats, the later run's, the first's cell, the later's cell, verdict)
            ("Latency, stride 64 B", figures, [failing] * 3, "11.00 (10.00..12.00)",
             "FAILED in 3 of 3 runs", "no verdict: this run failed"),
            ("Latency, stride 256 B", [failing] * 3, figures, "FAILED in 3 of 3 runs",
             "11.00 (10.00..12.00)", "no verdict: the first run failed"),
            ("Latency, stride 1 KiB", [failing] * 3, [failing] * 3, "FAILED in 3 of 3 runs",
             "FAILED in 3 of 3 runs", "no verdict: both runs failed"),
            # The figures of the runs that did not fail are shown, but judged by none.
            ("Latency, stride 4 KiB", figures, (10.0, 11.0, failing), "11.00 (10.00..12.00)",
             "10.50 (10.00..11.00) FAILED in 1 of 3 runs", "no verdict: this run failed"),
            ("Hand-off, same L3 group", [{}] * 3, [{}] * 3, "not measured", "not measured",
             "nothing to compare"),
            ("Hand-off, other L3 group", [{}] * 3, [failing] * 3, "not measured",
             "FAILED in 3 of 3 runs", "no verdict: this run failed"),
        ]
        makers = [(quarnel.latency_measurement, (stride, 10)) for stride in (64, 256, 1024, 4096)]
        makers += [(pellicot.hand_off_measurement, (where,)) for where in ("same L3 group", "other L3 group")]
        runs = [result_of(*(measurement(maker, arguments, *case[side])
                            for (maker, arguments), case in zip(makers, cases)))
                for side in (1, 2)]
        files = [self.saved(name, run) for name, run in zip(("first.json", "later.json"), runs)]
        page = os.path.join(self.directory, "runs.html")
        status, text, errors = self.compare(*files, "--label", "first", "--label", "later",
                                            "--html", page)
        self.assertEqual((status, errors), (0, f"Wrote the report page {page}.\n"))
        with open(page, encoding="utf-8") as file:
            html = file.read()
        record = {row["name"]: row["changes"][0]
                  for row in compare.comparison_record(compare.compare_runs(runs), ["first", "later"])["rows"]}
        for name, _, _, first, later, verdict in cases:
            with self.subTest(name=name):
                self.assertEqual([re.sub(r"\s{2,}", "  ", line) for line in block(text, name)],
                                 [first, f"{later}  {verdict}"])
                self.assertIn(f"<tr><td>{name}</td><td>ns, lower is better</td><td>{first}</td>"
                              f"<td>{later}</td><td>{verdict}</td></tr>", html)
                self.assertEqual(record[name], {
                    "run": "later", "verdict": verdict, "change_percent": None,
                    "low_percent": None, "high_percent": None, "interval": None})
        self.assertNotIn("no value", text + html)


if __name__ == "__main__":
    unittest.main()
