"""Reading the programs' outputs by their contracts, and starting them."""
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
            (b"0\n7 FAILED\n", LF, [(0, False), (7, True)]),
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
                                 ([], (True, False))]:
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
        ]
        for output, message in cases:
            with self.subTest(output=output):
                with self.assertRaisesRegex(ValueError, message):
                    programs.parse_quarnel(output, LF, 64, 8)


class RunningPrograms(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def run_stand_in(self, program, body, arguments=(), timeout=60):
        path = write_program(self.directory, program, body)
        return programs.run_program(program, path, arguments, timeout)

    def test_arguments_reach_the_program_unchanged_and_without_a_shell(self):
        run = self.run_stand_in(programs.QUARNEL,
                                "print(repr(sys.argv[1:])); print(len(sys.argv))",
                                [64, "$(touch x); *", "a b"])
        self.assertEqual(run.exit_status, 0)
        self.assertEqual(run.stdout, b"['64', '$(touch x); *', 'a b']\n4\n")
        self.assertEqual(run.arguments, ["64", "$(touch x); *", "a b"])
        self.assertFalse(os.path.exists("x"))

    def test_each_way_of_failing_is_reported_with_all_it_printed(self):
        cases = [
            (programs.QUARNEL, printing(b"Unexpected number of arguments: 1, two expected: "
                                        b"offset and cycles count", status=255),
             ["refused its number of arguments", "exit status: 255",
              "'Unexpected number of arguments: 1"]),
            (programs.QUARNEL, printing(b"", status=1, stderr=b"invalid stoi argument\n"),
             ["it ended with exit status 1", "standard output: nothing",
              "standard error: 'invalid stoi argument\\n'"]),
            (programs.TORVANE, printing(b"\nstd::align() error", status=1),
             ["could not get its 1 GiB buffer", "'\\nstd::align() error'"]),
            (programs.TORVANE, "sys.stdout.write('38641\\n'); sys.stdout.flush();"
                               "os.kill(os.getpid(), 11)",
             ["it was killed by signal SIGSEGV", "exit status: none, killed by signal SIGSEGV",
              "standard output: '38641\\n'"]),
            (programs.TORVANE, printing(b"38641\n40000\n", stderr=b"warning\n"),
             ["wrote to standard error although it succeeded", "'warning\\n'"]),
            (programs.PELLICOT, printing(b"69.4444\nabc\n"),
             ["its line 'abc' is not a positive number", "exit status: 0"]),
        ]
        for program, body, fragments in cases:
            with self.subTest(program=program, fragments=fragments[0]):
                run = self.run_stand_in(program, body, ["7"])
                parse = {programs.TORVANE: programs.parse_torvane,
                         programs.PELLICOT: programs.parse_pellicot,
                         programs.QUARNEL: lambda out, end: programs.parse_quarnel(out, end, 64, 8)}
                values, error = programs.read_run(run, parse[program])
                self.assertIsNone(values)
                self.assertIn(f"{program} failed: ", error)
                self.assertIn(f"command: {run.path} 7", error)
                for fragment in fragments:
                    self.assertIn(fragment, error)

    def test_a_program_running_far_past_its_time_is_stopped(self):
        run = self.run_stand_in(programs.PELLICOT,
                                "print('69.4444', flush=True); time.sleep(60)", timeout=1)
        self.assertIsNone(run.exit_status)
        self.assertLess(run.seconds, 30)
        values, error = programs.read_run(run, programs.parse_pellicot)
        self.assertIsNone(values)
        self.assertIn("still running after 1 s", error)
        self.assertIn("exit status: none, it did not end by itself", error)
        self.assertIn("standard output: '69.4444\\n'", error)

    def test_a_program_that_cannot_start(self):
        path = os.path.join(self.directory, "Torvane")
        with open(path, "w", encoding="utf-8") as file:
            file.write("not a program")
        os.chmod(path, 0o644)
        run = programs.run_program(programs.TORVANE, path, [], 60)
        _, error = programs.read_run(run, programs.parse_torvane)
        self.assertIn("Torvane failed: could not be started", error)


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
            path, where = programs.find_program("Torvane", os.path.join(self.root, "none"))
            self.assertIsNone(path)
            self.assertIn("is not an executable file", where)


if __name__ == "__main__":
    unittest.main()
