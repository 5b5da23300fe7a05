"""Each bandwidth of the memory as a share of its theoretical peak, in the table and
on the page, from crafted configuration records."""
import unittest

import programs
from programs import ballast, cascane, torvane
from report import page, peak
from report.table import render_table
from fixtures.made_up import MACHINE, measurement, result_of


def module(kind="DDR4", speed=3200, configured=None):
    return {"locator": "DIMM_A1", "size_bytes": 2**34, "type": kind, "speed_mts": speed,
            "configured_speed_mts": configured, "manufacturer": None, "part_number": None}


def run_on(modules, channels, read=(36000, 36300, 36500), write=(18000, 19000, 20000)):
    machine = dict(MACHINE, memory_modules=modules, memory_channels_populated=channels)
    result = result_of(measurement(torvane.bandwidth_measurement, ("Write",), *write),
                       measurement(torvane.bandwidth_measurement, ("Read",), *read),
                       measurement(cascane.latency_measurement, ("memory_latency_memory",
                                                                  "Latency, memory", "small"),
                                   100.0, 101.0, 102.0))
    result["machine"] = machine
    return result


class Peak(unittest.TestCase):
    def test_the_rule_and_what_it_needs(self):
        # DDR4-3200 on two channels: 3200e6 x 8 x 2 = 51.2 GB/s; mixed speeds run at
        # the slowest, the configured speed before the rated one.
        for modules, channels, expected in (
                ([module(), module()], 2, (51.2e9, "DDR4 at 3200 MT/s x 8 bytes x 2 channels")),
                ([module("DDR5", 5600, 4800), module("DDR5", 5600)], 4,
                 (153.6e9, "DDR5 at 4800 MT/s x 8 bytes x 4 channels")),
                ([module(kind=None)], 2, None), ([module(speed=None)], 2, None),
                ([module()], None, None), ([], 2, None)):
            with self.subTest(modules=modules, channels=channels):
                self.assertEqual(peak.theoretical_peak({"memory_modules": modules,
                                                        "memory_channels_populated": channels}),
                                 expected)

    def test_the_note_gives_each_share_and_names_a_figure_above_the_peak_impossible(self):
        # 36300 MiB/s is 38.1 GB/s, 74 % of 51.2; 60000 MiB/s is 62.9 GB/s, above it.
        table = render_table(run_on([module(), module()], 2, write=(20000, 21000, 60000)), programs.ALL)
        self.assertIn("Note: the memory's theoretical peak is 51.2 GB/s (DDR4 at 3200 MT/s x 8 "
                      "bytes x 2 channels); of it, Write bandwidth 22.0 GB/s is 43 %, Read "
                      "bandwidth 38.1 GB/s is 74 %.\n", table)
        self.assertIn("Note: Write bandwidth reads 62.9 GB/s, above the memory's theoretical "
                      "peak of 51.2 GB/s: impossible, a fault of the measurement", table)
        self.assertNotIn("Read bandwidth reads", table)
        self.assertNotIn("Latency, memory 0.", table)

    def test_no_note_without_the_configuration_and_the_page_has_it_with_it(self):
        self.assertNotIn("theoretical peak", render_table(run_on([module()], None), programs.ALL))
        self.assertIn("of it, Write bandwidth", " ".join(page.run_notes(run_on([module(), module()], 2), programs.ALL)))

    def test_the_programs_name_their_memory_bandwidth_rows(self):
        self.assertTrue(peak.is_memory_bandwidth(ballast.PEAK, programs.ALL))
        self.assertTrue(peak.is_memory_bandwidth("scaling_read_4", programs.ALL))
        self.assertFalse(peak.is_memory_bandwidth("memory_latency_memory", programs.ALL))
        # Ravelin's memory rows, and not its cache rows, which may well run past the memory's peak.
        self.assertTrue(peak.is_memory_bandwidth("bandwidth_memory_copy", programs.ALL))
        self.assertFalse(peak.is_memory_bandwidth("bandwidth_l3_read", programs.ALL))


if __name__ == "__main__":
    unittest.main()
