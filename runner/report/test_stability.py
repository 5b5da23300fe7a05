"""The unstable mark and the closing note's causes, on recorded machine blocks."""
import dataclasses
import unittest

import programs
from programs import pellicot, quarnel, torvane
from report import stability
from report.table import render_table
from fixtures.made_up import MACHINE, measurement, result_of
from fixtures.printed import row
from results import measurements

SAME_L3 = (pellicot.hand_off_measurement, ("same L3 group",))


class Rule(unittest.TestCase):
    def test_largest_over_smallest_above_one_and_a_half_is_unstable(self):
        cases = [
            # (values, unstable)
            ([54.7, 103.6, 58.6, 164.1, 131.0], True),
            ([100.0, 150.0], False),  # exactly 1.5 times
            ([100.0, 150.1], True),
            ([100.0, 120.0, 140.0], False),
            ([500.0], False),  # one run has no spread
            ([], False),
            ([100.0, {"error": "Pellicot failed"}, 400.0], True),  # the values it has
            ([100.0, {"error": "Pellicot failed"}], False),
            # Any spread from 0 is more than 1.5 times it; none from 0 to 0.
            ([0.0, 5.0], True),
            ([0, 0], False),
        ]
        for values, unstable in cases:
            with self.subTest(values=values):
                self.assertEqual(measurements.is_unstable(measurement(*SAME_L3, *values)), unstable)

    def test_the_row_is_marked_and_a_failure_still_shows(self):
        table = render_table(result_of(
            measurement(*SAME_L3, 54.7, 164.1, 58.6),
            measurement(quarnel.latency_measurement, (64, 100), 10.0, {"error": "e"}, 40.0),
            measurement(torvane.bandwidth_measurement, ("Write",), 38000, 39000, 40000)), programs.ALL)
        self.assertRegex(row(table, "Hand-off, same L3 group"), r"164\.10\s+<<< unstable$")
        self.assertRegex(row(table, "Latency, stride 64 B"),
                         r"<<< FAILED in 1 of 3 runs \(see the errors\); unstable$")
        self.assertNotIn("<<<", row(table, "Write bandwidth"))


    def test_a_row_that_did_not_settle_is_unstable_and_the_note_gives_its_interval(self):
        # Within 1.5 times, but +-10 % around the median after ten runs: never settled.
        wavering = dataclasses.replace(measurement(*SAME_L3, *[90.0, 110.0] * 5), settled=False)
        steady = dataclasses.replace(measurement(torvane.bandwidth_measurement, ("Write",), *[40000] * 6),
                                     settled=True, stopped_after=6)
        result = result_of(wavering, steady, repeat=10)
        result["settings"]["repeat_until_settled"] = True
        table = render_table(result, programs.ALL)
        self.assertIn("each repeated until settled, at most 10 runs", table)
        self.assertRegex(row(table, "Hand-off, same L3 group"), r"<<< unstable$")
        self.assertNotIn("<<<", row(table, "Write bandwidth"))
        note = stability.closing_note(result)
        self.assertEqual(note[0], "Note: 1 measurement marked unstable did not settle in 10 runs: "
                                  "the 95% interval of its median stayed wider than 3 % of it: "
                                  "Hand-off, same L3 group (10 values, median 100.00 ns, its 95% "
                                  "interval -10.0 to +10.0 %).")


def unstable_run(machine=None, load_average=None):
    run = result_of(measurement(*SAME_L3, 54.7, 103.6, 58.6, 164.1, 131.0),
                    measurement(torvane.bandwidth_measurement, ("Read",), 38000, 39000, 40000))
    if machine is not None:
        run["machine"] = machine
    if load_average is not None:
        run["load_average"] = load_average
    return run


class ClosingNote(unittest.TestCase):
    def test_the_causes_the_record_shows(self):
        quiet = {"start": 0.12, "end": 2.5}
        cases = [
            # (machine fields, load average, phrases of the causes line; None for none seen)
            ({}, None, None),
            ({"hypervisor": None, "frequency": {"governor": "performance"}}, quiet, None),
            ({"hypervisor": "KVMKVMKVM"}, quiet,
             ["a virtual machine (hypervisor 'KVMKVMKVM')"]),
            ({"hypervisor": ""}, quiet, ["a virtual machine (the processor's hypervisor bit is set)"]),
            ({}, {"start": 3.2, "end": 5.0},
             ["other load on the processors (load average 3.20 at the start, 5.00 at the end"]),
            ({}, {"start": 1.5, "end": None}, ["load average 1.50 at the start)"]),
            ({"frequency": {"governor": "powersave"}}, quiet,
             ["the frequency governor 'powersave', not 'performance'"]),
            ({"frequency": {"governor": None}}, quiet, None),
            # Fields of another kind than the tool writes name no cause and break nothing.
            ({"hypervisor": 1, "frequency": "performance"}, {"start": "high"}, None),
            ({"hypervisor": "Microsoft Hv", "frequency": {"governor": "schedutil"}},
             {"start": 4.0, "end": 4.0},
             ["'Microsoft Hv'", "load average 4.00 at the start", "governor 'schedutil'"]),
        ]
        for fields, load, phrases in cases:
            with self.subTest(fields=fields, load=load):
                lines = stability.closing_note(unstable_run(dict(MACHINE, **fields), load))
                self.assertEqual(len(lines), 2)
                self.assertTrue(lines[0].startswith(
                    "Note: 1 measurement marked unstable, its largest value more than 1.5 times "
                    "the smallest: Hand-off, same L3 group (54.70..164.10 ns)."), lines[0])
                if phrases is None:
                    self.assertIn("The tool sees none of the causes it can check", lines[1])
                else:
                    self.assertTrue(lines[1].startswith("  Likely causes: "), lines[1])
                    for phrase in phrases:
                        self.assertIn(phrase, lines[1])

    def test_no_note_where_the_runs_agree(self):
        run = result_of(measurement(*SAME_L3, 70.0, 71.0, 72.0))
        run["machine"] = dict(MACHINE, hypervisor="KVMKVMKVM")
        self.assertEqual(stability.closing_note(run), [])


class PellicotNote(unittest.TestCase):
    def test_names_the_vendor_and_family_found(self):
        cases = [
            ({"vendor": "AuthenticAMD", "family": 25, "model": 1}, "this processor is AuthenticAMD family 25"),
            ({"vendor": "GenuineIntel", "family": None}, "this processor is GenuineIntel"),
            (None, "the tool could not read this processor's vendor and family"),
            ("AuthenticAMD", "the tool could not read this processor's vendor and family"),
        ]
        for processor_id, found in cases:
            with self.subTest(processor_id=processor_id):
                self.assertEqual(pellicot.pellicot_gate_note(processor_id),
                                 "Pellicot printed 'Error! This module work only on AMD Zen.': "
                                 f"its processor check accepts AMD family 23 only, and {found}. "
                                 "It measured all the same.")


if __name__ == "__main__":
    unittest.main()
