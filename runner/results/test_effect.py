"""The size of a change between two runs: the Hodges-Lehmann shift and its interval,
alone and as a comparison of saved runs shows it."""
import math
import os
import re
import tempfile
import unittest
from unittest import mock

import programs
from programs import torvane
from report import compare
from fixtures.made_up import measurement, result_of
from results import effect, storage, verdicts

STEADY = [40000 + 100 * step for step in range(8)]


class Interval(unittest.TestCase):
    def test_the_order_statistics_match_the_published_critical_values(self):
        # The two-sided 5% critical U of the Mann-Whitney tables is k - 1.
        for (count, baseline_count), k in {(3, 3): None, (4, 4): 1, (3, 5): 1, (2, 8): 1,
                                           (5, 5): 3, (6, 6): 6, (8, 8): 14, (10, 10): 24,
                                           (5, 10): 9}.items():
            with self.subTest(count=count, baseline_count=baseline_count):
                counts = effect.u_counts(count, baseline_count)
                self.assertEqual(sum(counts), math.comb(count + baseline_count, count))
                self.assertEqual(counts, counts[::-1])
                self.assertEqual(effect.interval_order(count, baseline_count), k)

    def test_the_interval_is_the_kth_smallest_and_largest_difference(self):
        # Against a baseline of median 100 every difference is a per cent, and all differ:
        # 5 against 5 gives 20 + i - 10 j, i and j from 0 to 4; 4 against 4 gives 20 + i - 10 j
        # with i and j from 0 to 3.
        cases = [([100, 101, 102, 103, 104], [80, 90, 100, 110, 120], effect.Effect(2.0, -18.0, 22.0, True)),
                 # k = 1: the extremes, yet an interval.
                 ([100, 101, 102, 103], [80, 90, 110, 120], effect.Effect(1.5, -20.0, 23.0, True))]
        for values, baseline_values, expected in cases:
            with self.subTest(values=values):
                self.assertEqual(effect.shift(values, baseline_values), expected)

    def test_the_normal_reading_of_many_pairs_is_near_the_exact_one(self):
        exact = effect.interval_order(50, 50)
        with mock.patch.object(effect, "EXACT_PAIRS", 0):
            self.assertAlmostEqual(effect.interval_order(50, 50), exact, delta=exact * 0.01)

    def test_few_runs_give_the_range_said_so(self):
        size = effect.shift([101, 103], [100, 102])
        self.assertFalse(size.is_interval)
        self.assertEqual(effect.effect_text(size), "+1.0 % (range -1.0 to +3.0)")


class SavedRuns(unittest.TestCase):
    """Two runs saved and read back, compared as `compare` compares them."""

    def compared(self, values, baseline_values):
        runs = []
        with tempfile.TemporaryDirectory() as folder:
            for name, write in (("old.json", baseline_values), ("new.json", values)):
                path = os.path.join(folder, name)
                storage.save_run(result_of(measurement(torvane.bandwidth_measurement, ("Write",),
                                                       *write), repeat=len(write)), path)
                runs.append(storage.load_run(path, programs.ALL))
        text = compare.render_comparison(compare.compare_runs(runs), ["old.json", "new.json"])
        line = next(line for line in text.splitlines() if line.startswith("  [2]") and "%" in line)
        return re.search(r"([-+][0-9.]+) % \(([-+][0-9.]+) to ([-+][0-9.]+)\)", line), text

    def test_identical_runs_hold_0_and_runs_wholly_apart_read_their_distance(self):
        for values, change, holds_zero in ((STEADY, 0.0, True),
                                           ([value * 1.1 for value in STEADY], 10.0, False)):
            with self.subTest(change=change):
                found, text = self.compared(values, STEADY)
                shift, low, high = (float(found[index]) for index in (1, 2, 3))
                self.assertAlmostEqual(shift, change, delta=0.5)
                self.assertEqual(low <= 0 <= high, holds_zero)
                self.assertLess(low, shift)
                self.assertLess(shift, high)
                self.assertLessEqual(max(map(len, text.splitlines())), compare.TABLE_COLUMNS)
                self.assertIn("distribution-free 95% interval", text.replace("\n", " "))

    def test_the_saved_comparison_holds_the_shift_its_interval_and_the_verdict(self):
        runs = [result_of(measurement(torvane.bandwidth_measurement, ("Write",), *values))
                for values in (STEADY[:3], [value * 1.1 for value in STEADY], STEADY[:2])]
        record = compare.comparison_record(compare.compare_runs(runs), ["old", "new", "short"])
        self.assertEqual(record["baseline"], "old")
        changes = record["rows"][0]["changes"]
        self.assertEqual([(change["run"], change["interval"]) for change in changes],
                         [("new", "95%"), ("short", "range")])
        self.assertAlmostEqual(changes[0]["change_percent"], 10.7, delta=0.1)  # against 40100
        self.assertLess(0, changes[0]["low_percent"])
        self.assertIn("better", changes[0]["verdict"])

    def test_the_interval_is_given_without_scipy(self):
        with mock.patch.object(verdicts, "scipy_stats", return_value=None):
            found, text = self.compared([value * 1.1 for value in STEADY], STEADY)
        self.assertIsNotNone(found)
        self.assertIn("better, beyond the spread", text)


if __name__ == "__main__":
    unittest.main()
