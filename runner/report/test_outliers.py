"""The fleet's odd one out: the rule, the marks in the comparison and its note."""
import dataclasses
import copy
import io
import json
import os
import shutil
import tempfile
import unittest

import programs
import suite_measure
from fixtures.configured import CONFIGURED
from fixtures.libraries import needs_library
from fixtures.made_up import MACHINE, measurement, result_of
from fixtures.views import compared, judged
from fixtures.whole_run import saved_run
from programs import cascane, torvane
from report import compare, outliers, page

MODULE = {"locator": "DIMM_A1", "size_bytes": 16 * 2**30, "type": "DDR4", "speed_mts": 3200,
          "configured_speed_mts": 3200, "manufacturer": "Samsung", "part_number": "M393A2K43DB3"}


def fleet(count=7, odd=3):
    """`count` hosts alike but for a little scatter; host `odd` has one module of four
    fewer and half the memory bandwidth."""
    runs = []
    for index in range(count):
        scatter = 1 + (index % 3 - 1) * 0.01
        half = 0.5 if index == odd else 1
        modules = [dict(MODULE, locator=f"DIMM_{slot}") for slot in "ABCD"[:3 if index == odd else 4]]
        run = result_of(
            measurement(torvane.bandwidth_measurement, ("Read",),
                        *(value * scatter * half for value in (40000, 41000, 42000))),
            measurement(torvane.bandwidth_measurement, ("Write",),
                        *(value * scatter * half for value in (30000, 31000, 32000))),
            measurement(cascane.latency_measurement, ("latency_memory", "Latency, memory", "small"),
                        *(value * scatter for value in (95.0, 96.0, 97.0))))
        run["machine"] = {**copy.deepcopy(MACHINE), **copy.deepcopy(CONFIGURED),
                          "hostname": f"node{index + 1}", "memory_modules": modules,
                          "memory_bytes": len(modules) * 16 * 2**30}
        runs.append(run)
    return runs, [f"node{index + 1}" for index in range(count)]


class Rule(unittest.TestCase):
    def test_which_values_lie_beyond_three_and_a_half_scaled_deviations(self):
        cases = [
            ([100, 101, 99, 100, 50], [4]),
            ([100, 101, 99, 100, 102, 98, 200], [6]),
            ([100, 101, 99, 100, 102, 98, 96], []),
            # Two odd hosts of seven are both seen: the median ignores them.
            ([100, 101, 99, 100, 102, 50, 49], [5, 6]),
            # Most alike: the mean deviation stands in for a median one of 0.
            ([100, 100, 100, 100, 100, 100, 60], [6]),
            ([100, 100, 100, 100, 100], []),
            # Four hosts are too few to say what the fleet is.
            ([100, 101, 99, 50], []),
        ]
        for values, marked in cases:
            with self.subTest(values=values):
                self.assertEqual(outliers.far_from_the_rest(values), marked)


class Fleet(unittest.TestCase):
    def test_the_odd_host_of_seven_saved_runs_is_marked_and_its_module_count_named(self):
        runs, labels = fleet()
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        files = [saved_run(os.path.join(directory, f"{label}.json"), run)
                 for run, label in zip(runs, labels)]
        record_file = os.path.join(directory, "comparison.json")
        stdout, stderr = io.StringIO(), io.StringIO()
        status = suite_measure.main(["compare", "--json", record_file, *files,
                                     *(f"--label={label}" for label in labels)],
                                    stdout=stdout, stderr=stderr)
        self.assertEqual(status, 0, stderr.getvalue())
        text = stdout.getvalue()
        marked = [line.split()[0] for line in text.splitlines() if ") outlier" in line]
        self.assertEqual(marked, ["[4]", "[4]"])
        note = " ".join(text[text.index("Outlier "):].split())
        self.assertIn("Outlier node4 in Read bandwidth, Write bandwidth; its machine differs "
                      "from the majority's in memory_modules 3 x 16 GiB DDR4 at 3200 MT/s (the "
                      "majority: 4 x 16 GiB DDR4 at 3200 MT/s)", note)
        self.assertIn(f"memory_bytes {48 * 2**30} (the majority: {64 * 2**30})", note)
        self.assertIn(f"The rule: {outliers.RULE}.", note)
        self.assertEqual(note.count("Outlier "), 1)

        with open(record_file, encoding="utf-8") as file:
            record = json.load(file)["outliers"]
        self.assertEqual(record["rule"], outliers.RULE)
        self.assertEqual([(host["run"], host["rows"]) for host in record["hosts"]],
                         [("node4", ["read_bandwidth", "write_bandwidth"])])
        self.assertIn({"field": "memory_modules", "value": "3 x 16 GiB DDR4 at 3200 MT/s",
                       "majority": "4 x 16 GiB DDR4 at 3200 MT/s"}, record["hosts"][0]["differs"])

    @needs_library("matplotlib")
    def test_the_page_says_it_below_its_table(self):
        runs, labels = fleet()
        shown = page.page(judged(runs), labels, programs.ALL, programs.PICTURE, compared(runs))
        self.assertIn("Outlier node4 in Read bandwidth, Write bandwidth", shown)

    def test_a_row_some_hosts_lack_or_failed_is_judged_among_those_that_measured_it(self):
        runs, labels = fleet(count=6)
        for run in runs[:2]:
            run["measurements"] = [m for m in run["measurements"] if m.key != "read_bandwidth"]
        runs[2]["measurements"][0] = dataclasses.replace(runs[2]["measurements"][0], status="failed")
        # Three hosts remain measured in the read row, too few; write still marks node4.
        self.assertEqual(outliers.outlier_rows(runs), {"write_bandwidth": [3]})

    def test_too_few_runs_mark_nothing_and_say_nothing(self):
        runs, labels = fleet(count=4)
        self.assertEqual(outliers.find_outliers(runs, labels), [])
        self.assertNotIn("Outlier", compare.render_comparison(compare.compare_runs(runs), labels))
        self.assertEqual(compare.comparison_record(compare.compare_runs(runs), labels)["outliers"]["hosts"], [])


if __name__ == "__main__":
    unittest.main()
