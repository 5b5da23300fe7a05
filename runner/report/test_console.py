"""What the tool shows when its streams go away under it."""
import errno
import io
import unittest

from report import console


class HungUpStream(io.StringIO):
    """A terminal that has hung up: every write fails as the kernel reports it."""

    def isatty(self):
        return False

    def write(self, text):
        raise OSError(errno.EIO, "Input/output error")


class ConsoleTest(unittest.TestCase):
    def test_a_hung_up_terminal_is_given_up_not_fatal(self):
        progress, message, end_progress = console.make_console(HungUpStream(), quiet=False)
        progress("[1/2] Torvane")
        message("Interrupted")
        end_progress()

    def test_showing_on_a_hung_up_terminal_ends_nothing_else(self):
        console.show(HungUpStream(), "table\n")


if __name__ == "__main__":
    unittest.main()
