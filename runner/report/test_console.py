"""What the tool shows when its streams go away under it."""
import errno
import io
import unittest

from report import console


class FailingStream(io.StringIO):
    """A stream every write to which fails as the kernel reports `error`."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    def isatty(self):
        return False

    def write(self, text):
        raise self.error


class ConsoleTest(unittest.TestCase):
    def test_a_hung_up_terminal_is_given_up_not_fatal(self):
        progress, message, end_progress = console.make_console(
            FailingStream(OSError(errno.EIO, "Input/output error")), quiet=False)
        progress("[1/2] Torvane")
        message("Interrupted")
        end_progress()

    def test_a_table_not_written_is_said_unless_its_reader_has_gone(self):
        cases = [
            # (the failure, whether it counts as shown, what is said)
            (BrokenPipeError(errno.EPIPE, "Broken pipe"), True, []),
            (OSError(errno.ENOSPC, "No space left on device"), False,
             ["suite_measure: cannot write standard output: No space left on device"]),
            (OSError(errno.EIO, "Input/output error"), False,
             ["suite_measure: cannot write standard output: Input/output error"]),
        ]
        for error, shown, said in cases:
            with self.subTest(error=error):
                messages = []
                self.assertEqual(console.show(FailingStream(error), "table\n", messages.append), shown)
                self.assertEqual(messages, said)


if __name__ == "__main__":
    unittest.main()
