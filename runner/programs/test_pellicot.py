"""Pellicot's output read by its contract, and its lines named by the topology."""
import unittest

from programs import pellicot
from programs.pellicot import OTHER_L3, SAME_L3, UNNAMED_PAIR

LF, CRLF = b"\n", b"\r\n"


class PellicotOutput(unittest.TestCase):
    def test_good_outputs(self):
        gate = pellicot.GATE_LINE.encode() + b"\n"
        cases = [
            (b"", LF, (False, [])),
            (b"69.4444\n", LF, (False, [69.4444])),
            (b"69.4444\n120\n", LF, (False, [69.4444, 120.0])),
            (gate + b"1.5e+06\n", LF, (True, [1.5e6])),
            (gate, LF, (True, [])),
            (b"0.000123\r\n2.5e-05\r\n", CRLF, (False, [0.000123, 2.5e-05])),
            # Some C runtimes write three exponent digits.
            (b"1.5e+006\r\n", CRLF, (False, [1.5e6])),
        ]
        for output, end, expected in cases:
            with self.subTest(output=output):
                self.assertEqual(pellicot.parse_pellicot(output, end), expected)

    def test_numbers_not_in_the_default_stream_format(self):
        for line in ["69.44440", "69.", "069.4", "69.44444", "100000.0", "1e+05", "1500000",
                     "0", "-5", "nan", "inf", "1.5E+06", "69,4444", " 69.4444", "69.4444 ", "+1"]:
            with self.subTest(line=line):
                with self.assertRaisesRegex(ValueError, "not a positive number of nanoseconds"):
                    pellicot.parse_pellicot(line.encode() + b"\n", LF)

    def test_census_failures_run_into_the_next_line(self):
        gate = pellicot.GATE_LINE
        for output in ["GetLogicalProcessorInformation is not supported",
                       "Error: Allocation failure" + gate + "\n",
                       "Error: 1234" + gate + "\n",
                       "Error: 87"]:
            with self.subTest(output=output):
                with self.assertRaisesRegex(ValueError, "census failed"):
                    pellicot.parse_pellicot(output.encode(), LF)

    def test_line_structure_faults(self):
        gate = pellicot.GATE_LINE.encode() + b"\n"
        cases = [
            (b"1\n2\n3\n", "3 result lines"),
            (b"69.4444\n" + gate, "'Error! This module"),
            (gate + gate, "'Error! This module"),
            (b"69.4444", "does not end with a line end"),
            (b"Error! This module works only on AMD Zen.\n", "not a positive number"),
            (b"1e+300\n", "hand-off time '1e\\+300' is beyond"),
        ]
        for output, message in cases:
            with self.subTest(output=output):
                with self.assertRaisesRegex(ValueError, message):
                    pellicot.parse_pellicot(output, LF)

    def test_naming_the_result_lines(self):
        cases = [
            # (values, pairs the topology admits or None when unknown, names)
            ([10.0, 20.0], (True, True), {SAME_L3: 10.0, OTHER_L3: 20.0}),
            ([10.0, 20.0], None, {SAME_L3: 10.0, OTHER_L3: 20.0}),
            ([10.0], (True, False), {SAME_L3: 10.0}),
            ([20.0], (False, True), {OTHER_L3: 20.0}),
            ([], (False, False), {}),
            ([10.0], None, {UNNAMED_PAIR: 10.0}),
            ([], None, {}),
        ]
        for values, expected, names in cases:
            with self.subTest(values=values, expected=expected):
                self.assertEqual(pellicot.name_hand_offs(values, expected), names)
        for values, expected in [([10.0], (True, True)), ([10.0], (False, False)),
                                 ([], (True, False)), ([10.0, 20.0], (True, False)),
                                 ([10.0, 20.0], (False, False))]:
            with self.subTest(values=values, expected=expected):
                with self.assertRaisesRegex(ValueError, "topology admits"):
                    pellicot.name_hand_offs(values, expected)


if __name__ == "__main__":
    unittest.main()
