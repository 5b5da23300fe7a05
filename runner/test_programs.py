"""Reading the programs' outputs by their contracts, and finding the programs."""
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

import programs
from programs import OTHER_L3, SAME_L3, UNNAMED_PAIR

LF, CRLF = b"\n", b"\r\n"


def write_program(directory, name, body):
    """A stand-in for one of the suite's programs: a Python script run directly."""
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as file:
        file.write(f"#!{sys.executable}\nimport os, sys, time\n{body}\n")
    os.chmod(path, 0o755)
    return path


def printing(output, status=0, stderr=b""):
    """The body of a stand-in that prints exactly these bytes and exits so."""
    return (f"sys.stdout.buffer.write({output!r}); sys.stderr.buffer.write({stderr!r})\n"
            f"sys.stdout.flush(); sys.exit({status})")


class TorvaneOutput(unittest.TestCase):
    def test_good_outputs(self):
        cases = [
            (b"38641\n40000\n", LF, [(38641, False), (40000, False)]),
            (b"38641 FAILED\n40000\n", LF, [(38641, True), (40000, False)]),
            (b"1\n7 FAILED\n", LF, [(1, False), (7, True)]),
            (b"38641\r\n40000 FAILED\r\n", CRLF, [(38641, False), (40000, True)]),
        ]
        for output, end, expected in cases:
            with self.subTest(output=output):
                self.assertEqual(programs.parse_torvane(output, end), expected)

    def test_bad_outputs(self):
        cases = [
            (b"38641\n", LF, "printed 1 lines where 2"),
            (b"38641\n40000\n1\n", LF, "printed 3 lines where 2"),
            (b"", LF, "printed 0 lines"),
            (b"38641\n40000", LF, "does not end with a line end"),
            (b"38641\r\n40000\r\n", LF, "stray line-end"),
            (b"38641\n40000\n", CRLF, "does not end with a line end"),
            (b"038641\n40000\n", LF, "Write line '038641'"),
            (b"38641 failed\n40000\n", LF, "Write line"),
            (b"38641\n40000  FAILED\n", LF, "Read line"),
            (b"38641\n-4\n", LF, "Read line"),
            (b" 38641\n40000\n", LF, "Write line"),
            (b"38641\n4\xc30000\n", LF, "not plain ASCII"),
            (b"0\n40000\n", LF, "Write rate is 0 MiB/s"),
            (b"38641\n0 FAILED\n", LF, "Read rate is 0 MiB/s"),
            (b"9" * 401 + b"\n40000\n", LF, "Write rate 9999.* has 401 characters"),
            (b"38641\n2000000000000000\n", LF, "Read rate '2000000000000000' is beyond 1e\\+15"),
        ]
        for output, end, message in cases:
            with self.subTest(output=output, end=end):
                with self.assertRaisesRegex(ValueError, message):
                    programs.parse_torvane(output, end)


class PellicotOutput(unittest.TestCase):
    def test_good_outputs(self):
        gate = programs.GATE_LINE.encode() + b"\n"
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
                self.assertEqual(programs.parse_pellicot(output, end), expected)

    def test_numbers_not_in_the_default_stream_format(self):
        for line in ["69.44440", "69.", "069.4", "69.44444", "100000.0", "1e+05", "1500000",
                     "0", "-5", "nan", "inf", "1.5E+06", "69,4444", " 69.4444", "69.4444 ", "+1"]:
            with self.subTest(line=line):
                with self.assertRaisesRegex(ValueError, "not a positive number of nanoseconds"):
                    programs.parse_pellicot(line.encode() + b"\n", LF)

    def test_census_failures_run_into_the_next_line(self):
        gate = programs.GATE_LINE
        for output in ["GetLogicalProcessorInformation is not supported",
                       "Error: Allocation failure" + gate + "\n",
                       "Error: 1234" + gate + "\n",
                       "Error: 87"]:
            with self.subTest(output=output):
                with self.assertRaisesRegex(ValueError, "census failed"):
                    programs.parse_pellicot(output.encode(), LF)

    def test_line_structure_faults(self):
        gate = programs.GATE_LINE.encode() + b"\n"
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
                    programs.parse_pellicot(output, LF)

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
                self.assertEqual(programs.name_hand_offs(values, expected), names)
        for values, expected in [([10.0], (True, True)), ([10.0], (False, False)),
                                 ([], (True, False)), ([10.0, 20.0], (True, False)),
                                 ([10.0, 20.0], (False, False))]:
            with self.subTest(values=values, expected=expected):
                with self.assertRaisesRegex(ValueError, "topology admits"):
                    programs.name_hand_offs(values, expected)


class QuarnelOutput(unittest.TestCase):
    def test_predicted_checksums(self):
        cases = [(64, 8, -33553152), (4, 1, -33554416), (268435456, 1, -33554416),
                 (64, 0, -33554432), (7, 1, -33554416), (64, 1_000_000, -7772158),
                 (16 << 20, 1_000_000, -32929432), (12, 1, None), (70, 1, None)]
        for offset, cycles, checksum in cases:
            with self.subTest(offset=offset, cycles=cycles):
                self.assertEqual(programs.expected_checksum(offset, cycles), checksum)

    def test_good_outputs(self):
        cases = [
            (b" 8.10\n-33553152\n", LF, 64, 8, 8.10),
            (b"321.13\r\n-33553152\r\n", CRLF, 64, 8, 321.13),
            (b"12.34\n-33553152\n", LF, 64, 8, 12.34),
            # No checksum can be predicted where the stride leaves a tail.
            (b" 1.00\n12345\n", LF, 12, 8, 1.00),
        ]
        for output, end, offset, cycles, latency in cases:
            with self.subTest(output=output):
                self.assertEqual(programs.parse_quarnel(output, end, offset, cycles), latency)

    def test_bad_outputs(self):
        cases = [
            (b"  nan\n-33554432\n", "latency line '  nan'"),
            (b"  inf\n-33554432\n", "latency line '  inf'"),
            (b"-nan\n-33554432\n", "latency line"),
            (b"8.10\n-33553152\n", "latency line '8.10'"),
            (b" 8.1\n-33553152\n", "latency line"),
            (b" 8.100\n-33553152\n", "latency line"),
            (b"  8.10\n-33553152\n", "latency line"),
            (b" 8.10\n", "printed 1 lines where 2"),
            (b" 8.10\n-33553152\n\n", "printed 3 lines"),
            (b" 8.10\n-33553151\n", "checksum -33553151 is not the -33553152"),
            (b" 8.10\n+33553152\n", "checksum line"),
            (b" 8.10\n4294967296\n", "checksum line"),
            (b" 8.10\n-0\n", "checksum line"),
            (b" 8.10\n-33553152", "does not end with a line end"),
            (b" 0.00\n-33553152\n", "latency line ' 0.00' is no time"),
            (b"9" * 400 + b".00\n-33553152\n", "latency line"),
            (b"2000000000000000.00\n-33553152\n", "latency '2000000000000000.00' is beyond"),
        ]
        for output, message in cases:
            with self.subTest(output=output):
                with self.assertRaisesRegex(ValueError, message):
                    programs.parse_quarnel(output, LF, 64, 8)


class FindingPrograms(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)

    def place(self, *parts):
        directory = os.path.join(self.root, *parts[:-1])
        os.makedirs(directory, exist_ok=True)
        return write_program(directory, parts[-1], "pass")

    def test_option_then_build_dir_then_beside_the_tool_then_own_build_then_path(self):
        for platform, name in (("linux", "Quarnel"), ("win32", "Quarnel.exe")):
            with self.subTest(platform=platform):
                top = os.path.join(self.root, platform)
                named = self.place(platform, "named", "MyQuarnel")
                given = self.place(platform, "given", "stride_latency", name)
                beside = self.place(platform, "tool", name)
                own = self.place(platform, "own", "stride_latency", name)
                on_path = self.place(platform, "path", name)

                def find(named=None, build_dir=None, tool="tool", own_dirs=("own",)):
                    return programs.find_program(
                        "Quarnel", named, build_dir and os.path.join(top, build_dir),
                        [os.path.join(top, d) for d in own_dirs], os.path.join(top, tool), platform)

                with mock.patch.dict(os.environ, {"PATH": os.path.dirname(on_path)}):
                    self.assertEqual(find(named, "given"), (named, None))
                    self.assertEqual(find(None, "given"), (given, None))
                    self.assertEqual(find(), (beside, None))
                    self.assertEqual(find(tool="given"), (own, None))
                    self.assertEqual(find(tool="given", own_dirs=()), (on_path, None))

    def test_what_is_missing_says_where_it_was_looked_for(self):
        with mock.patch.dict(os.environ, {"PATH": self.root}):
            path, where = programs.find_program("Torvane", None, None, [self.root])
            self.assertIsNone(path)
            self.assertIn(os.path.join(self.root, "bandwidth", "Torvane"), where)
            self.assertIn("PATH", where)
            # A build directory that was named is not silently replaced by PATH.
            self.place("path", "Torvane")
            os.environ["PATH"] = os.path.join(self.root, "path")
            path, where = programs.find_program("Torvane", None, os.path.join(self.root, "b"), [])
            self.assertIsNone(path)
            self.assertIn("build the programs first", where)
            # A program named by its option must be a file that may be run.
            not_executable = os.path.join(self.root, "Torvane.txt")
            with open(not_executable, "w", encoding="utf-8") as file:
                file.write("38641\n40000\n")
            for named in (os.path.join(self.root, "none"), not_executable, self.root):
                self.assertEqual(programs.find_program("Torvane", named),
                                 (None, f"{named} is not an executable file"))
            # A build's program that may not be run is an error, not a reason to look on.
            unrunnable = self.place("b", "bandwidth", "Torvane")
            os.chmod(unrunnable, 0o644)
            for build_dir, own_dirs in [(os.path.join(self.root, "b"), []),
                                        (None, [os.path.join(self.root, "b")])]:
                self.assertEqual(programs.find_program("Torvane", None, build_dir, own_dirs),
                                 (None, f"{unrunnable} is not executable"))


if __name__ == "__main__":
    unittest.main()
