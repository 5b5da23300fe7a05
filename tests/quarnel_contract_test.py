"""Quarnel's output contract: the argument-count message, the latency and checksum lines,
and the refusals of command lines that would make no sound measurement."""
import functools
import resource
import subprocess
import unittest

import contract

ARGUMENT_COUNT_MESSAGE = "Unexpected number of arguments: {}, two expected: offset and cycles count"
REJECTED = 1
# (offset, cycles count) and the checksum line of a complete walk.
WORKED_RUNS = ((("64", "8"), -33553152),
               (("4", "1"), -33554416),
               (("268435456", "1"), -33554416))


def check_result_lines(test, status, out, err, checksum):
    """The latency line "%5.2f" of a numeric latency, then the checksum line, exit
    status 0 and nothing on standard error."""
    test.assertEqual(status, 0, err)
    latency, checksum_line = contract.lines(out)
    test.assertRegex(latency, r"^ *[0-9]+\.[0-9]{2}$")
    test.assertGreaterEqual(len(latency), 5)
    test.assertEqual(checksum_line, str(checksum))
    test.assertEqual(err, b"")


class QuarnelContract(unittest.TestCase):

    def test_a_wrong_argument_count_prints_the_message_alone(self):
        for arguments in ([], ["64"], ["64", "8", "1"]):
            with self.subTest(arguments=arguments):
                status, out, err = contract.run(*arguments)
                self.assertEqual(status, contract.exit_status(-1))
                self.assertEqual(out.decode("ascii"), ARGUMENT_COUNT_MESSAGE.format(len(arguments)))
                self.assertEqual(err, b"")

    def test_worked_runs_give_their_checksums(self):
        for arguments, checksum in WORKED_RUNS:
            with self.subTest(arguments=arguments):
                check_result_lines(self, *contract.run(*arguments), checksum)

    def test_a_stride_that_leaves_a_tail_gives_a_checksum_of_the_arguments_alone(self):
        # S = 3: the chain holds 0 to 67108862 once each, the cleared one-word tail adds
        # nothing, and 16 loads end at word 48.
        check_result_lines(self, *contract.run("12", "1"), -100663247)

    def test_a_zero_cycles_count_loads_nothing(self):
        status, out, err = contract.run("64", "0")
        self.assertEqual(status, 0, err)
        latency, checksum = contract.lines(out)
        # Zero tenths over zero cycles or some over zero: a NaN or an infinity, spelled
        # as the platform's formatted output spells them.
        self.assertGreaterEqual(len(latency), 5)
        self.assertNotRegex(latency, r"^ *[0-9]+\.[0-9]{2}$|\s$")
        self.assertEqual(checksum, "-33554432")

    def test_bad_arguments_are_refused_without_a_measurement(self):
        cases = (
            (("abc", "abc"), r"^invalid stoi argument$"),  # the offset is looked at first
            (("3000000000", "1"), r"^stoi argument out of range$"),
            (("64", "x"), r"^invalid stol argument$"),
            (("64", "2147483648"), r"^stol argument out of range$"),
            (("0x40", "1"), r"offset .*4 to 268435459"),
            (("268435460", "1"), r"offset .*4 to 268435459"),
            (("64", "-1"), r"cycles count .*0 to 2147483647"),
        )
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                status, out, err = contract.run(*arguments)
                self.assertEqual(status, REJECTED)
                self.assertEqual(out, b"")
                text = err.decode("ascii")
                self.assertTrue(text.endswith(contract.line_end().decode("ascii")), text)
                self.assertRegex(text.rstrip("\r\n"), message)

    def test_a_region_that_cannot_be_allocated_is_reported(self):
        if contract.is_windows_build():
            self.skipTest("the address-space limit that makes the allocation fail is Linux's")
        limit = 128 << 20

        def limit_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        completed = subprocess.run([contract.PROGRAM, "64", "1"], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=60, check=False,
                                   preexec_fn=limit_address_space)
        self.assertEqual(completed.returncode, REJECTED)
        self.assertEqual(completed.stdout, b"")
        self.assertRegex(completed.stderr.decode("ascii"), r"cannot allocate")


# A short run and its check, which the Windows archive's test makes from the unpacked folder.
SHORT_RUN = (WORKED_RUNS[0][0], functools.partial(check_result_lines, checksum=WORKED_RUNS[0][1]))


if __name__ == "__main__":
    contract.main()
