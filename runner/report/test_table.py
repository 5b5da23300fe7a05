"""The summary and the table of a run."""
import unittest

import programs
from programs import pellicot, quarnel, tesselot, torvane
from report.table import closing_line, interruption_line, render_table
from report.text import stride_text
from fixtures.made_up import measurement, result_of
from fixtures.printed import row
from results import measurements

class Summary(unittest.TestCase):
    def test_statistics_and_status_over_the_repeats(self):
        cases = [
            # (repeats, runs planned, status, (median, min, max, count))
            ([30.0, 10.0, 20.0], 3, measurements.OK, (20.0, 10.0, 30.0, 3)),
            ([10.0, 20.0], 2, measurements.OK, (15.0, 10.0, 20.0, 2)),
            ([{"value": 5.0, "flagged": True}, 7.0], 2, measurements.FLAGGED, (6.0, 5.0, 7.0, 2)),
            ([9.0, {"error": "Quarnel failed"}], 2, measurements.FAILED, (9.0, 9.0, 9.0, 1)),
            ([{}, {}], 2, measurements.NOT_MEASURED, (None, None, None, 0)),
            # Fewer runs than planned: the run was interrupted, and a failure still shows.
            ([{"value": 5.0, "flagged": True}, 7.0], 3, measurements.INTERRUPTED, (6.0, 5.0, 7.0, 2)),
            ([], 3, measurements.INTERRUPTED, (None, None, None, 0)),
            ([{"error": "Quarnel failed"}], 3, measurements.FAILED, (None, None, None, 0)),
        ]
        for repeats, planned, status, (median, low, high, count) in cases:
            with self.subTest(repeats=repeats, planned=planned):
                made = measurement(quarnel.latency_measurement, (64, 100), *repeats,
                                   planned=planned)
                self.assertEqual(made.status, status)
                self.assertEqual(made.summary, measurements.Summary(count, median, low, high))


    def test_a_measurement_run_once_in_a_run_is_whole_with_its_one_run(self):
        def matrix_row(*repeats):
            return measurement(tesselot.summary_measurement, ("matrix_median", "Matrix hand-off"),
                               *repeats, planned=3)

        self.assertEqual(matrix_row(85.0).status, measurements.OK)
        self.assertEqual(matrix_row().status, measurements.INTERRUPTED)
        run = result_of(matrix_row(85.0), measurement(quarnel.latency_measurement, (64, 100), 2.0,
                                                      planned=3))
        run["interrupted"] = True
        self.assertEqual(interruption_line(run, "This run"), "This run was interrupted; "
                         "missing or incomplete: Latency, stride 64 B (1 of 3 runs)")


class Table(unittest.TestCase):
    def test_rows_units_and_machine(self):
        table = render_table(result_of(
            measurement(torvane.bandwidth_measurement, ("Write",), 38641, 40000, 39000),
            measurement(pellicot.hand_off_measurement, ("same L3 group",), 69.4444, 70.0, 68.5),
            measurement(pellicot.hand_off_measurement, ("other L3 group",), {}, {}, {}),
            measurement(quarnel.latency_measurement, (1 << 20, 100), 15.57, 14.0, 16.25)), programs.ALL)
        for expected in ["Processor:       Test Processor 9000", "cores 4, L3 groups 1",
                         "Memory:          16.0 GiB", "kernel 6.1.0",
                         "Pages:           4 KiB, transparent huge pages: madvise",
                         "Suite version:   0.1.0", "3 runs of each",
                         "2 program runs took 12.2 s; the whole measurement 12.5 s."]:
            self.assertIn(expected, table)
        self.assertRegex(row(table, "Write bandwidth"), r"MiB/s\s+39000\s+38641\s+40000$")
        # 39000 MiB/s is 39000 * 1048576 bytes per second.
        self.assertRegex(table, r"\n\s+GB/s\s+40\.89\s+40\.52\s+41\.94\n")
        self.assertRegex(row(table, "Hand-off, same L3 group"), r"ns\s+69\.44\s+68\.50\s+70\.00$")
        self.assertRegex(row(table, "Hand-off, other L3 group"), r"ns\s+not measured on this topology$")
        self.assertRegex(row(table, "Latency, stride 1 MiB"), r"ns\s+15\.57\s+14\.00\s+16\.25$")
        self.assertEqual(closing_line(result_of()), "All measurements succeeded.\n")

    def test_failures_and_flags_are_loud(self):
        result = result_of(
            measurement(torvane.bandwidth_measurement, ("Read",), 38641,
                        {"value": 30000, "flagged": True}, 39000),
            measurement(quarnel.latency_measurement, (64, 100), {"error": "e"}, {"error": "e"}),
            measurement(quarnel.latency_measurement, (256, 100), 5.0, {"error": "e"}, 6.0))
        table = render_table(result, programs.ALL)
        self.assertIn("<<< FAILED its data check in 1 of 3 runs", row(table, "Read bandwidth"))
        self.assertIn("no value  <<< FAILED in 2 of 2 runs", row(table, "Latency, stride 64 B"))
        self.assertRegex(row(table, "Latency, stride 256 B"),
                         r"5\.50\s+5\.00\s+6\.00\s+<<< FAILED in 1 of 3 runs")
        self.assertEqual(closing_line(result),
                         "*** FAILED: Latency, stride 64 B, Latency, stride 256 B; "
                         "FLAGGED FAILED by the program: Read bandwidth ***\n")
        self.assertTrue(measurements.has_failures(result))

    def test_stride_names(self):
        for stride, text in [(64, "64 B"), (4096, "4 KiB"), (65536, "64 KiB"), (1 << 20, "1 MiB"),
                             (16 << 20, "16 MiB"), (5000, "5000 B"), (1536, "1536 B")]:
            self.assertEqual(stride_text(stride), text)


if __name__ == "__main__":
    unittest.main()
