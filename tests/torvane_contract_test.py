"""Torvane's output contract: two rate lines, Write then Read, and exit status 0."""
import unittest

import contract


class TorvaneContract(unittest.TestCase):
    def test_prints_two_unflagged_rate_lines(self):
        status, out, err = contract.run("ignored", "arguments")
        self.assertEqual(status, 0, err)
        write, read = contract.lines(out)
        for line in (write, read):
            self.assertRegex(line, r"^[1-9][0-9]*$")
        self.assertEqual(err, b"")


if __name__ == "__main__":
    contract.main()
