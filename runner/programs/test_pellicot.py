"""Pellicot's output read by its contract, and its lines named by the topology."""
import unittest

from fixtures.rows import FilledRows
from programs import pellicot
from programs.pellicot import OTHER_L3, SAME_L3, UNNAMED_PAIR
from results import measurements
from running import processes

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


def take(stdout, stderr, expected=(True, True), status=0):
    """(error, {key: row}, notes) of one Pellicot run on a topology admitting `expected`."""
    rows, warnings = FilledRows(), []
    state = {"expected": expected, "processor_id": None, "not_run": None}
    run = processes.ProgramRun("Pellicot", "/bin/Pellicot", [], status, stdout, stderr, 1.0)
    error = pellicot.take_pellicot(run, None, state, rows.row, warnings)
    return error, rows.measured(), warnings


MAIN = b"Pellicot: the main thread could not be pinned to logical processor 0 (the system refused); " \
       b"it runs where the system places it\n"


def partner(line, processor):
    return (f"Pellicot: the partner of result line {line} could not be pinned to logical processor "
            f"{processor} (it is not one this process may run on); it ran where the system placed "
            f"it\n").encode()


class FailedPins(unittest.TestCase):
    def test_a_run_whose_pin_failed_keeps_its_figures_and_marks_the_rows_it_touched(self):
        same, other = "hand_off_same_l3", "hand_off_other_l3"
        cases = [
            # (standard error, topology, {row: its marks}, what the notes name)
            (partner(2, 20), (True, True), {same: [], other: ["partner not pinned"]},
             ["other L3 group hand-off to processor 20 (it is not one this process may run on)"]),
            (partner(1, 1), (True, False), {same: ["partner not pinned"]}, ["same L3 group hand-off"]),
            (partner(1, 8), (False, True), {other: ["partner not pinned"]}, ["other L3 group hand-off"]),
            (MAIN + partner(1, 1), (True, True),
             {same: ["main thread not pinned", "partner not pinned"], other: ["main thread not pinned"]},
             ["main thread to processor 0 (the system refused)", "same L3 group hand-off"]),
        ]
        for stderr, expected, marks, named in cases:
            with self.subTest(stderr=stderr, expected=expected):
                stdout = b"".join(b"%d.5\n" % (30 + i) for i in range(sum(expected)))
                error, rows, notes = take(stdout, stderr, expected)
                self.assertIsNone(error)
                self.assertEqual({key: list(rows[key].repeats[0].marks) for key in marks}, marks)
                self.assertTrue(all(rows[key].repeats[0].value > 0 for key in marks))
                self.assertEqual(len(notes), len(named), notes)
                for note, name in zip(notes, named):
                    self.assertIn(name, note)

    def test_standard_error_that_is_not_a_failed_pin_fails_the_run(self):
        cases = [
            (b"something else\n", 0),
            (partner(2, 20) + b"Pellicot: out of sorts\n", 0),
            (partner(2, 20).rstrip(b"\n"), 0),
            (partner(3, 20), 0),
            # A pin said for a line the run did not print.
            (partner(2, 20), 0, b"30.5\n", (True, False)),
            # A refusal is a failure whatever it says.
            (partner(2, 20), 1),
        ]
        for stderr, status, *rest in cases:
            stdout, expected = rest or (b"30.5\n31.5\n", (True, True))
            with self.subTest(stderr=stderr, status=status):
                error, rows, _ = take(stdout, stderr, expected, status)
                self.assertIsNotNone(error)
                for row in rows.values():
                    self.assertEqual([repeat.value for repeat in row.repeats], [None])


class WithoutProcessor0(unittest.TestCase):
    def test_the_rows_it_would_fill_say_why_and_fail_nothing(self):
        def topology(cores, l3_groups):
            return {"cores": cores, "l3_groups": l3_groups, "packages": 1, "numa_nodes": 1}
        for shape, keys in [(topology(16, 2), ["hand_off_same_l3", "hand_off_other_l3"]),
                            (topology(15, 1), ["hand_off_same_l3"]),
                            (topology(None, 1), ["hand_off_unnamed"])]:
            with self.subTest(shape=shape):
                machine = {"first_usable_processor": 1, "hand_off_topology": shape, "logical_processors": 16}
                state = pellicot.start(None, machine)
                self.assertEqual(pellicot.PROGRAM.steps(state), [])
                rows = FilledRows()
                pellicot.add_rows(state, rows.row)
                for key in keys:
                    summary = measurements.summarise(rows.measured()[key], 3)
                    self.assertEqual(summary.status, measurements.NOT_MEASURED)
                    self.assertEqual(measurements.not_measured_text(summary),
                                     "not measured: processor 0 is not one this process may use")

if __name__ == "__main__":
    unittest.main()
