"""Runs tests and ends with the status CTest reads: 0 when they passed, 1 when one
failed, and 77 (the tests' SKIP_RETURN_CODE) when none got past a skip, as on a
machine without root, unshare or a library they need, so that CTest's summary shows
them as not run instead of passed.

`ctest_outcome.py MODULE` runs the test module MODULE found in the working folder."""
import os
import sys
import unittest

SKIPPED = 77


class OutcomeResult(unittest.TextTestResult):
    """Also notes whether any test, or any subtest, ran to its end."""
    ran = False

    def addSuccess(self, test):
        super().addSuccess(test)
        self.ran = True

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is None:
            self.ran = True


def run(tests):
    """The exit status of running a suite of tests, reported as unittest -v does."""
    result = unittest.TextTestRunner(verbosity=2, resultclass=OutcomeResult).run(tests)
    if not result.wasSuccessful():
        return 1
    return 0 if result.ran else SKIPPED


if __name__ == "__main__":
    sys.path.insert(0, os.getcwd())
    sys.exit(run(unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])))
