"""Where files enter the tool: the destinations, the files read, and pairs of them."""
import contextlib
import os
import signal
import unittest

from fixtures.folders import InAFolder
from results import paths


@contextlib.contextmanager
def failing_instead_of_hanging(seconds=20):
    """A read that would wait for ever raises instead, far past any real read's time."""
    def hung(_number, _frame):
        raise AssertionError(f"still waiting after {seconds} s")

    previous = signal.signal(signal.SIGALRM, hung)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


class Files(InAFolder):
    def test_destinations_that_cannot_take_a_file(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        # Links of the test's own through /proc. They resolve to a file in the working
        # folder, wherever standard output goes, so only the names they pass show that
        # they lead through a kernel interface.
        os.symlink("/proc/self/cwd/run.json", self.path("through-proc"))
        os.symlink(self.path("through-proc"), self.path("to-a-link"))
        os.symlink("loop.json", self.path("loop.json"))
        os.symlink("there.json", self.path("here.json"))
        os.symlink("here.json", self.path("there.json"))
        cases = [
            (self.directory, "is a folder"),
            (os.path.join(self.directory, "none", "run.json"), "there is no folder"),
            ("/proc/self/run.json", "lies under /proc, a kernel interface"),
            ("/sys/kernel/mm/transparent_hugepage/enabled", "lies under /sys"),
            # Judged by the name alone: nothing under these is opened.
            ("/dev/stdout", "lies under /dev, a kernel interface, not a place for files; "
                            "--json - writes the run to standard output"),
            ("/dev/full", "lies under /dev"),
            (self.path("through-proc"), "lies under /proc"),
            (self.path("to-a-link"), "lies under /proc"),
            (fifo, "is not a regular file"),
            (self.path("loop.json"), "cannot be written: Too many levels of symbolic links"),
            (self.path("here.json"), "cannot be written: Too many levels of symbolic links"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                with self.assertRaisesRegex(ValueError, f"--json {path}: {message}"):
                    paths.check_destination(path, "--json")
        paths.check_destination(self.path("new.json"), "--json")
        paths.check_destination(self.path("old.json", b"{}"), "--json")
        os.symlink(self.path("old.json"), self.path("to-old.json"))
        paths.check_destination(self.path("to-old.json"), "--json")

    def test_only_regular_files_within_the_bound_are_read(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)  # nobody writes to it: a read would wait for ever
        cases = [
            (fifo, "it is not a regular file"),
            (self.directory, "it is not a regular file"),
            (self.path("none.json"), "No such file or directory"),
            (self.path("big.json", b" " * (2 << 20)), "it holds 2097152 bytes, more than the 1 MiB"),
        ]
        for path, message in cases:
            with self.subTest(path=path), failing_instead_of_hanging():
                with self.assertRaisesRegex(ValueError, f"cannot read {path}: {message}"):
                    paths.read_input(path, limit=1 << 20)
        self.assertEqual(paths.read_input(self.path("small.json", b"{}"), limit=1 << 20), b"{}")

    def test_one_file_under_two_names_is_found_by_identity(self):
        run = self.path("run.json", b"{}")
        os.link(run, self.path("hard.svg"))
        os.symlink(run, self.path("soft.svg"))
        self.path("other.json", b"{}")
        for second, apart in [("hard.svg", False), ("soft.svg", False), ("run.json", False),
                              ("../" + os.path.basename(self.directory) + "/run.json", False),
                              ("other.json", True), ("new.svg", True)]:
            with self.subTest(second=second):
                pair = (("--compare", run), ("--plot", os.path.join(self.directory, second)))
                if apart:
                    paths.check_apart([pair])
                else:
                    with self.assertRaisesRegex(ValueError, "names the same file as"):
                        paths.check_apart([pair])


if __name__ == "__main__":
    unittest.main()
