"""A measurement and its saved object: each kind of row the tool saves reads back to
the same record and is written again field for field, in the same order."""
import dataclasses
import json
import unittest

from fixtures.made_up import measurement
from programs import cascane, pellicot, quarnel, tesselot, torvane
from results import measurements

SAME_L3 = (pellicot.hand_off_measurement, ("same L3 group",))
WHY = "not measured: processor 0 is not one this process may use"


def row(maker, arguments, *repeats, planned=3, **fields):
    return dataclasses.replace(measurement(maker, arguments, *repeats, planned=planned), **fields)


# (what the row is, the row, the saved object's fields in order)
KINDS = [
    ("a plain row", row(torvane.bandwidth_measurement, ("Write",), 40000, 41000, 42000),
     ["key", "name", "unit", "better", "repeats", "summary", "status"]),
    ("a failed run among its repeats", row(quarnel.latency_measurement, (64, 10), 1.5, {"error": "it hung"}, 1.6),
     ["key", "name", "unit", "better", "repeats", "stride_bytes", "cycles", "summary", "status"]),
    ("a worker count and its processors", row(torvane.scaling_measurement, ("Read", 2, [3, 1]), 30000),
     ["key", "name", "unit", "better", "repeats", "workers", "processors", "summary", "status"]),
    ("the pages walked", row(cascane.latency_measurement, ("memory_latency_l2", "Latency, L2", "huge", True), 4.0),
     ["key", "name", "unit", "better", "repeats", "pages", "summary", "status"]),
    ("a difference of two walks", row(measurements.new_difference, ("memory_latency_page_walks", "Walks"),
                                      {"value": 120.0, "walk_ns": 250.0}),
     ["key", "name", "unit", "better", "repeats", "difference", "summary", "status"]),
    ("a difference of the pages walked", row(cascane.translation_measurement, ("small",),
                                             {"value": -0.5, "walk_ns": 94.5, "disturbed": True}),
     ["key", "name", "unit", "better", "repeats", "pages", "difference", "summary", "status"]),
    ("a row its program runs once", row(tesselot.summary_measurement, ("matrix_median", "Matrix hand-off"), 85.0),
     ["key", "name", "unit", "better", "repeats", "repeat", "summary", "status"]),
    ("a row planned for no run, and why", row(*SAME_L3, planned=3, own_repeat=0, not_measured=WHY),
     ["key", "name", "unit", "better", "repeats", "repeat", "not_measured", "summary", "status"]),
    ("runs stopped once settled", row(*SAME_L3, 41.0, 41.5, 42.0, stopped_after=3, settled=True),
     ["key", "name", "unit", "better", "repeats", "repeat", "settled", "summary", "status"]),
    ("runs stopped once settled, without a value, and why",
     row(*SAME_L3, {}, {}, not_measured="1 of 4 nodes measured", stopped_after=2),
     ["key", "name", "unit", "better", "repeats", "not_measured", "repeat", "summary", "status"]),
    ("runs that never settled", row(*SAME_L3, 90.0, 110.0, settled=False),
     ["key", "name", "unit", "better", "repeats", "settled", "summary", "status"]),
]


class SavedForm(unittest.TestCase):
    def test_each_kind_reads_back_the_same_and_is_written_again_as_it_was(self):
        for kind, made, fields in KINDS:
            with self.subTest(kind):
                text = json.dumps(made.to_json())
                self.assertEqual(list(json.loads(text)), fields)
                read = measurements.Measurement.from_json(json.loads(text))
                self.assertEqual(read, made)
                self.assertEqual(json.dumps(read.to_json()), text)

    def test_a_repeat_count_of_its_own_or_of_settling_stands_for_the_runs_planned(self):
        for kind, made, planned in [
                ("the run's count", KINDS[0][1], 5),
                ("its program's", KINDS[6][1], 1),
                ("none for a pair the machine lacks", KINDS[7][1], 0),
                ("the rounds until it settled", KINDS[8][1], 3)]:
            with self.subTest(kind):
                read = measurements.Measurement.from_json(json.loads(json.dumps(made.to_json())))
                self.assertEqual(measurements.planned_repeats(read, 5), planned)


if __name__ == "__main__":
    unittest.main()
