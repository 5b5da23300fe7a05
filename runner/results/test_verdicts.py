"""The verdict on each row of two runs: the rank test or the ranges, and Holm's correction."""
import importlib.util
import unittest
from unittest import mock

from report import compare
from fixtures.libraries import library_missing
from fixtures.made_up import bandwidths, result_of
from results import verdicts

HAS_SCIPY = importlib.util.find_spec("scipy") is not None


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
            ([1, 2, 3, 4], [5, 6, 7, 8], "higher", "worse (Holm p = 0.029)", True),
            ([1, 2, 3], [4, 5, 6, 7, 8], "lower", "better (Holm p = 0.036)", True),
            ([1, 2, 3, 4, 5], [6, 7, 8, 9, 10], "lower", "better (Holm p = 0.008)", True),
            # Ranges that overlap, and yet one run's values lie almost all below the other's.
            ([1, 2, 3, 4, 6], [5, 7, 8, 9, 10], "lower", "better (Holm p = 0.016)", True),
            ([1, 2, 3, 6, 7], [4, 5, 8, 9, 10], "lower", "no significant change (Holm p = 0.095)", True),
            ([5, 5, 5, 5], [5, 5, 5, 5], "higher", "no significant change (Holm p = 1.000)", True),
        ]
        for values, baseline, better, text, by_rank_test in cases:
            with self.subTest(values=values, baseline=baseline):
                if by_rank_test and not HAS_SCIPY:
                    self.skipTest(library_missing("scipy"))
                verdict = verdicts.judge(values, baseline, better)
                verdicts.correct([verdict])  # alone, a test's p is its own
                self.assertEqual((verdict.text, verdict.by_rank_test), (text, by_rank_test))

    def test_holm_adjusts_each_p_for_the_tests_that_are_not_below_it(self):
        cases = [
            # (p-values, adjusted)
            ([0.01], [0.01]),
            ([0.01, 0.04], [0.02, 0.04]),
            ([0.04, 0.01], [0.04, 0.02]),
            ([0.01, 0.02, 0.03], [0.03, 0.04, 0.04]),  # no adjusted p below a smaller one's
            ([0.3, 0.6], [0.6, 0.6]),
            ([0.5, 0.9], [1.0, 1.0]),
            ([], []),
        ]
        for p_values, adjusted in cases:
            with self.subTest(p_values=p_values):
                self.assertEqual([round(p, 10) for p in verdicts.holm(p_values)], adjusted)

    def test_a_row_is_better_or_worse_only_when_significant_after_the_correction(self):
        def tested(p, higher=True):
            return verdicts.Verdict(5.0, None, True, p, higher, "higher")

        # The rows of two unchanged runs: one of fourteen reads p = 0.036 by chance.
        unchanged = [tested(0.036)] + [tested(0.2 + 0.05 * n) for n in range(13)]
        verdicts.correct(unchanged)
        self.assertEqual(unchanged[0].text, "no significant change (Holm p = 0.504)")
        changed = [tested(0.001, higher=False), tested(0.002), tested(0.5)]
        verdicts.correct(changed + [verdicts.Verdict(1.0, "within the spread", False)])
        self.assertEqual([verdict.text for verdict in changed],
                         ["worse (Holm p = 0.003)", "better (Holm p = 0.004)",
                          "no significant change (Holm p = 0.500)"])

    def test_without_scipy_the_ranges_decide_and_the_notes_say_why(self):
        with mock.patch.object(verdicts, "scipy_stats", return_value=None):
            verdict = verdicts.judge([1, 2, 3, 4, 6], [5, 7, 8, 9, 10], "lower")
            self.assertEqual((verdict.text, verdict.by_rank_test), ("within the spread", False))
            self.assertEqual(verdicts.weaker_reading_note([verdict]),
                             "scipy is not installed (apt-get install python3-scipy), so no rank "
                             "test is made: every verdict below compares the runs' min..max "
                             "ranges, the weaker reading.")
            self.assertFalse(any("Mann-Whitney" in note or "min..max" in note
                                 for note in verdicts.reading_notes([verdict])))
            text = compare.render_comparison(compare.compare_runs([result_of(*bandwidths((1, 2, 3))),
                                              result_of(*bandwidths((4, 5, 6)))]), ["a", "b"])
            self.assertEqual(text.count("scipy is not installed"), 1)
            self.assertLess(text.index("scipy is not installed"), text.index("Measurement, run"))
        self.assertIsNone(verdicts.weaker_reading_note([verdict]) if HAS_SCIPY else None)


if __name__ == "__main__":
    unittest.main()
