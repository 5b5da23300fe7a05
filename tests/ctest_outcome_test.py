"""The status a test file ends with: one with any test or subtest skipped must show in
CTest as not run, with the reasons, and one whose test skipped for want of what
scripts/test-all installed as failed."""
import contextlib
import io
import os
import unittest
from unittest import mock

import ctest_outcome

MISSING_LIBRARY = ctest_outcome.not_installed("scipy")


def suite_of(*bodies):
    """A suite of one test per body, each body called with the test case."""
    class Cases(unittest.TestCase):
        pass
    for number, body in enumerate(bodies):
        setattr(Cases, f"test_{number}", lambda self, body=body: body(self))
    return unittest.defaultTestLoader.loadTestsFromTestCase(Cases)


def passes(test):
    pass


def skips(test):
    test.skipTest("not on this machine")


def lacks_a_library(test):
    test.skipTest(MISSING_LIBRARY)


def fails(test):
    test.fail("a fault")


def one_subtest_skipped_one_passed(test):
    for skipped in (True, False):
        with test.subTest(skipped=skipped):
            if skipped:
                test.skipTest("not on this machine")


def every_subtest_skipped(test):
    for number in range(2):
        with test.subTest(number=number):
            test.skipTest("not on this machine")


def all_installed(value):
    """The environment of scripts/test-all (value "1"), or of any other run (None)."""
    environment = {key: item for key, item in os.environ.items()
                   if key != ctest_outcome.ALL_INSTALLED}
    if value is not None:
        environment[ctest_outcome.ALL_INSTALLED] = value
    return mock.patch.dict(os.environ, environment, clear=True)


class ExitStatus(unittest.TestCase):
    def test_passed_only_when_every_test_ran(self):
        cases = [
            # (tests, status elsewhere, status under scripts/test-all)
            ((passes,), 0, 0),
            ((passes, skips), ctest_outcome.SKIPPED, ctest_outcome.SKIPPED),
            ((one_subtest_skipped_one_passed,), ctest_outcome.SKIPPED, ctest_outcome.SKIPPED),
            ((skips,), ctest_outcome.SKIPPED, ctest_outcome.SKIPPED),
            ((skips, every_subtest_skipped), ctest_outcome.SKIPPED, ctest_outcome.SKIPPED),
            ((passes, lacks_a_library), ctest_outcome.SKIPPED, 1),
            ((skips, lacks_a_library), ctest_outcome.SKIPPED, 1),
            ((skips, fails), 1, 1),
            ((passes, fails), 1, 1),
        ]
        for bodies, elsewhere, under_test_all in cases:
            for variable, status in ((None, elsewhere), ("0", elsewhere), ("1", under_test_all)):
                with self.subTest(bodies=[body.__name__ for body in bodies], variable=variable):
                    with all_installed(variable), contextlib.redirect_stderr(io.StringIO()):
                        self.assertEqual(ctest_outcome.run(suite_of(*bodies)), status)

    def test_a_skipped_class_counts_as_its_reason_says(self):
        @unittest.skipUnless(False, MISSING_LIBRARY)
        class Plots(unittest.TestCase):
            def test_plot(self):
                pass

        for variable, status in ((None, ctest_outcome.SKIPPED), ("1", 1)):
            with self.subTest(variable=variable):
                suite = unittest.defaultTestLoader.loadTestsFromTestCase(Plots)
                with all_installed(variable), contextlib.redirect_stderr(io.StringIO()):
                    self.assertEqual(ctest_outcome.run(suite), status)

    def test_the_reasons_come_last_with_their_counts(self):
        said = io.StringIO()
        with all_installed(None), contextlib.redirect_stderr(said):
            ctest_outcome.run(suite_of(passes, skips, lacks_a_library, every_subtest_skipped))
        self.assertTrue(said.getvalue().endswith(
            "3 tests skipped: not on this machine\n"
            f"1 test skipped: {MISSING_LIBRARY}\n"), said.getvalue())
        said = io.StringIO()
        with all_installed("1"), contextlib.redirect_stderr(said):
            ctest_outcome.run(suite_of(lacks_a_library))
        self.assertTrue(said.getvalue().endswith(
            f"failed: 1 test skipped, {MISSING_LIBRARY}, though scripts/install-deps --tests "
            f"has run (SUITE_TESTS_ALL_INSTALLED=1)\n"), said.getvalue())

    def test_a_script_that_cannot_run_at_all(self):
        cases = [
            (None, "not on this machine", ctest_outcome.SKIPPED),
            ("1", "not on this machine", ctest_outcome.SKIPPED),
            (None, MISSING_LIBRARY, ctest_outcome.SKIPPED),
            ("1", MISSING_LIBRARY, 1),
        ]
        for variable, reason, status in cases:
            with self.subTest(variable=variable, reason=reason):
                said = io.StringIO()
                with all_installed(variable), contextlib.redirect_stdout(said):
                    self.assertEqual(ctest_outcome.skip_status(reason), status)
                self.assertIn(reason, said.getvalue())


if __name__ == "__main__":
    unittest.main(verbosity=2)
