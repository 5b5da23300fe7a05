"""The regression gate of compare: which rows fail it, which are only uncertain, and
the exit status."""
import contextlib
import io
import os
import shutil
import statistics
import tempfile
import unittest

import suite_measure
from fixtures.made_up import measurement, result_of
from fixtures.whole_run import saved_run
from programs import cascane, pellicot, torvane
from results import effect, regression_gate

TIGHT = (0.998, 0.999, 1.0, 1.0, 1.001, 1.002, 0.9995, 1.0005)


def run_of(bandwidth, latency, repeats=TIGHT, hand_off=(60.0, 75.0, 68.0, 71.0)):
    """A run whose bandwidth rows lie at `bandwidth` and latency at `latency`, each
    value within 0.2 % of it, and a hand-off row that is always alike and wide."""
    return result_of(
        measurement(torvane.bandwidth_measurement, ("Read",), *(bandwidth * r for r in repeats)),
        measurement(torvane.bandwidth_measurement, ("Write",), *(bandwidth * 0.8 * r for r in repeats)),
        measurement(cascane.latency_measurement, ("latency_memory", "Latency, memory", "small"),
                    *(latency * r for r in repeats)),
        measurement(pellicot.hand_off_measurement, ("same L3 group",), *hand_off),
        repeat=len(repeats))


class Gate(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def compare(self, *arguments):
        stdout, stderr = io.StringIO(), io.StringIO()
        status = suite_measure.main(["compare", *arguments], stdout=stdout, stderr=stderr)
        return status, stdout.getvalue(), stderr.getvalue()

    def saved(self, name, run):
        return saved_run(os.path.join(self.directory, name), run)

    def test_runs_ten_per_cent_apart_fail_at_five_and_pass_at_twenty(self):
        base = self.saved("base.json", run_of(40000, 100.0))
        worse = self.saved("new.json", run_of(36000, 100.0))
        slower = self.saved("slower.json", run_of(40000, 110.0))
        few = self.saved("few.json", run_of(36000, 110.0, repeats=TIGHT[:2]))
        cases = [
            # (later run, PCT, exit status, rows named as failing, rows named uncertain)
            (worse, "5", 1, ["Read bandwidth", "Write bandwidth"], []),
            (worse, "20", 0, [], []),
            (slower, "5", 1, ["Latency, memory"], []),
            (slower, "10.5", 0, [], []),
            (base, "5", 0, [], []),
            # Two runs against eight: the shift is there, its interval is not.
            (few, "5", 0, [], ["Read bandwidth", "Write bandwidth", "Latency, memory"]),
        ]
        for later, percent, status, failing, uncertain in cases:
            with self.subTest(later=os.path.basename(later), percent=percent):
                exit_status, text, errors = self.compare("--fail-if-worse", percent, base, later)
                self.assertEqual(exit_status, status, errors)
                gate_text = text[text.index("regression"):] if "No regression" in text else \
                    text[text.index("Regression:"):]
                named = [line.strip().split(" -")[0].split(" +")[0]
                         for line in gate_text.splitlines() if line.startswith("  ")]
                self.assertEqual(named, failing + uncertain)
                self.assertEqual("Uncertain:" in gate_text, bool(uncertain))
                self.assertNotIn("Hand-off", gate_text)

    def test_the_command_line_refuses_a_limit_that_is_no_percentage(self):
        base = self.saved("base.json", run_of(40000, 100.0))
        for percent in ("ten", "-5", "nan", "1e9"):
            with self.subTest(percent=percent), self.assertRaises(SystemExit) as ended, \
                    contextlib.redirect_stderr(io.StringIO()):
                self.compare("--fail-if-worse", percent, base, base)
            self.assertEqual(ended.exception.code, 2)


class Confidence(unittest.TestCase):
    def test_a_rows_p_is_small_exactly_where_its_interval_lies_beyond_the_limit(self):
        # Limits just inside and just outside the far end of the interval the comparison
        # shows; a row where lower is better, its values mirrored, is judged alike.
        base = [100.0, 101.0, 102.0, 103.0, 104.0, 99.0]
        for shifted_by in (-12.0, -8.0, -6.0):
            values = [value + shifted_by + index * 0.3 for index, value in enumerate(base)]
            size = effect.shift(values, base)
            self.assertTrue(size.is_interval and size.high < 0)
            far_end = -size.high / 100 * statistics.median(base)
            for limit, beyond in ((far_end * 0.99, True), (far_end * 1.01, False)):
                with self.subTest(shifted_by=shifted_by, beyond=beyond):
                    p = regression_gate.p_beyond(values, base, limit, "higher")
                    self.assertEqual(p <= 0.05, beyond)
                    mirrored = regression_gate.p_beyond([-value for value in values],
                                                        [-value for value in base], limit, "lower")
                    self.assertEqual(mirrored, p)


if __name__ == "__main__":
    unittest.main()
