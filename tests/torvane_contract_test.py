"""Torvane's output contract: two rate lines, Write then Read, and exit status 0; and
how it ends when the system refuses it memory."""
import resource
import unittest

import contract

GIB = 1 << 30
MIB = 1 << 20


def limited(address_space, stack=None):
    """A pre-exec hook that caps the child's address space (and its threads' stacks)."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if stack is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
    return apply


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
        self.assertIn(b"cannot start the worker thread", err)
        self.assertNotEqual(status, 0)


if __name__ == "__main__":
    contract.main()
