"""The status a test file ends with: a file whose every test was skipped must show in
CTest as not run, one with a test that ran as passed or failed."""
import contextlib
import io
import unittest

import ctest_outcome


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


class ExitStatus(unittest.TestCase):
    def test_skipped_only_when_no_test_got_past_its_skips(self):
        cases = [
            ((passes,), 0),
            ((passes, skips), 0),
            ((one_subtest_skipped_one_passed,), 0),
            ((skips,), ctest_outcome.SKIPPED),
            ((skips, every_subtest_skipped), ctest_outcome.SKIPPED),
            ((skips, fails), 1),
            ((passes, fails), 1),
        ]
        for bodies, status in cases:
            with self.subTest(bodies=[body.__name__ for body in bodies]):
                with contextlib.redirect_stderr(io.StringIO()):
                    self.assertEqual(ctest_outcome.run(suite_of(*bodies)), status)


if __name__ == "__main__":
    unittest.main(verbosity=2)
