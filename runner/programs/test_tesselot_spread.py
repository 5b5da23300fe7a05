"""The bimodal rule on made-up figures, over a class's medians and over one pair's row,
and the p99 rows of each pair class."""
import unittest

from fixtures.rows import FilledRows
from programs import tesselot_spread
from results import measurements


def pair(first, second, groups, least, median, p90=None, p99=None):
    made = {"first": first, "second": second, "first_l3_group": groups[0],
            "second_l3_group": groups[1], "minimum_ns": least, "median_ns": median, "pinned": True}
    if p90 is not None:
        made.update(p90_ns=p90, p99_ns=p99)
    return made


class TwoClusters(unittest.TestCase):
    def test_the_rule_over_a_class_of_medians(self):
        cases = [
            ("one cluster", [48, 49, 50, 50, 51, 52, 53, 49, 50, 51], False),
            ("one value", [50], False),
            ("alike", [50] * 6, False),
            ("two clusters, as a moved guest's pairs", [49, 50, 51, 52, 50, 217, 220, 225, 230, 233], True),
            ("two values far apart", [49, 220], True),
            ("a long tail that is no second cluster",
             [50, 52, 55, 60, 70, 85, 100, 130, 170, 220], False),
            ("spread evenly", list(range(50, 160, 10)), False),
            ("one slow pair among ten is an outlier, not a cluster", [50] * 9 + [220], False),
            ("two clusters close together", [50, 51, 52, 60, 61, 62], False),
        ]
        for name, values, expected in cases:
            with self.subTest(name):
                self.assertEqual(tesselot_spread.two_clusters(values), expected)

    def test_the_rule_over_one_pairs_row(self):
        cases = [
            # (least, median, p90, p99)
            ("one cluster", (48.0, 50.0, 53.0, 56.0), False),
            ("most samples low, a second cluster above", (49.0, 50.0, 220.0, 233.0), True),
            ("most samples high, a second cluster below", (49.0, 220.0, 228.0, 233.0), True),
            ("a long tail", (49.0, 55.0, 100.0, 300.0), False),
            ("a tail still rising past p90", (49.0, 60.0, 110.0, 160.0), False),
            ("spread evenly", (50.0, 100.0, 140.0, 149.0), False),
        ]
        for name, (least, median, p90, p99), expected in cases:
            with self.subTest(name):
                self.assertEqual(tesselot_spread.row_has_two_clusters(
                    pair(0, 1, (0, 0), least, median, p90, p99)), expected)
        # A row saved before the percentiles says nothing of its samples.
        self.assertFalse(tesselot_spread.row_has_two_clusters(pair(0, 1, (0, 0), 49.0, 220.0)))


class P99Rows(unittest.TestCase):
    def take(self, pairs):
        rows, warnings = FilledRows(), []
        bimodal = tesselot_spread.take_spread(pairs, rows.row, warnings)
        return rows.measured(), bimodal, warnings

    def test_the_median_of_each_class_and_its_mark(self):
        pairs = [pair(0, 1, (0, 0), 30, 31, 33, 40), pair(0, 2, (0, 1), 90, 95, 100, 120),
                 pair(0, 3, (0, 1), 90, 96, 101, 130), pair(1, 2, (0, 1), 90, 97, 102, 140),
                 pair(1, 3, (0, 1), 49, 50, 220, 233), pair(2, 3, (1, 1), 30, 32, 34, 60)]
        rows, bimodal, warnings = self.take(pairs)
        within, across = (rows[key].repeats[0] for key in tesselot_spread.P99_KEYS)
        self.assertEqual((within.value, across.value), (50, 135))
        self.assertEqual((within.marks, across.marks), ((), ("bimodal",)))
        self.assertEqual(bimodal, {"within": False, "across": True})
        self.assertEqual(len(warnings), 1)
        self.assertIn("pairs across L3 groups are marked bimodal", warnings[0])
        self.assertIn("host moves the virtual processors", warnings[0])
        self.assertIn("SMT siblings", warnings[0])

    def test_rows_without_percentiles_and_a_class_the_machine_lacks(self):
        rows, bimodal, warnings = self.take([pair(0, 1, (0, 0), 30, 31), pair(0, 2, (0, 0), 30, 32)])
        within, across = (rows[key].repeats[0] for key in tesselot_spread.P99_KEYS)
        self.assertEqual((within.value, across.value), (None, None))
        self.assertEqual(measurements.marks_of(rows["matrix_p99_within_l3"]), {})
        self.assertEqual((bimodal, warnings), ({"within": False}, []))


if __name__ == "__main__":
    unittest.main()
