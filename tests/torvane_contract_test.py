"""Torvane's output contract: two rate lines, Write then Read, and exit status 0; and
how it ends when the system refuses it memory."""
import unittest

import contract

GIB = 1 << 30
MIB = 1 << 20


limited = contract.address_space_limit


def check_rate_lines(test, status, out, err):
    """Two unflagged rate lines, exit status 0 and nothing on standard error."""
    test.assertEqual(status, 0, err)
    write, read = contract.lines(out)
    for line in (write, read):
        test.assertRegex(line, r"^[1-9][0-9]*$")
    test.assertEqual(err, b"")


class TorvaneContract(unittest.TestCase):
    def test_prints_two_unflagged_rate_lines(self):
        check_rate_lines(self, *contract.run("ignored", "arguments"))


class TorvaneRefused(unittest.TestCase):
    def setUp(self):
        # Asked here, not in a decorator: the program is known only once main has run.
        if contract.is_windows_build():
            self.skipTest("address-space limits would stop Wine itself")

    def test_no_buffer_runs_no_test_and_fails(self):
        status, out, err = contract.run(preexec_fn=limited(512 * MIB))
        self.assertEqual(out, b"\nstd::align() error")
        self.assertNotEqual(status, 0)

    def test_a_worker_that_cannot_start_ends_the_run_without_a_result_line(self):
        # Room for the buffer but not for one more thread with a 512 MiB stack.
        status, out, err = contract.run(preexec_fn=limited(GIB + 96 * MIB, stack=512 * MIB))
        self.assertEqual(out, b"")
        self.assertRegex(err, rb"cannot start the worker thread for logical processor [0-9]+: "
                              rb"not enough memory for the thread's 512 MiB stack\n")
        self.assertNotEqual(status, 0)


# A short run and its check, which the Windows archive's test makes from the unpacked folder.
SHORT_RUN = ((), check_rate_lines)


if __name__ == "__main__":
    contract.main()
