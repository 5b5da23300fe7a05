"""Runs tests and ends with the status CTest reads: 0 when every test ran and passed,
1 when one failed, and 77 (the tests' SKIP_RETURN_CODE) when any test or subtest was
skipped, as on a machine without root, unshare or a library they need, so that CTest
shows the file as not run instead of passed; the reasons for the skips come last.

A skip whose reason names INSTALLER is for something that installs, such as scipy,
matplotlib, chromium or Ansible. Where scripts/test-all has run INSTALLER it says so
in ALL_INSTALLED, and such a skip is a failure: the test did not run although
everything it needs is there, or should be.

`ctest_outcome.py MODULE` runs the test module MODULE found in the working folder."""
import os
import sys
import unittest

SKIPPED = 77

INSTALLER = "scripts/install-deps --tests"
ALL_INSTALLED = "SUITE_TESTS_ALL_INSTALLED"


def not_installed(what):
    """The reason a test gives for a skip where `what`, which INSTALLER installs, is missing."""
    return f"{what} is not installed ({INSTALLER} installs it)"


def is_a_failure(reason):
    """Whether a skip for this reason fails the test: something INSTALLER has installed
    is missing."""
    return os.environ.get(ALL_INSTALLED) == "1" and INSTALLER in reason


def though_installed(reason):
    return f"{reason}, though {INSTALLER} has run ({ALL_INSTALLED}=1)"


def skip_status(reason):
    """For a test script that cannot run at all: prints why and returns its status,
    skipped or failed."""
    if is_a_failure(reason):
        print(f"failed: {though_installed(reason)}")
        return 1
    print(f"skipped: {reason}")
    return SKIPPED


def run(tests):
    """The exit status of running a suite of tests, reported as unittest -v does, with
    a line for each reason tests were skipped."""
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    reasons = [reason for _, reason in result.skipped]
    for reason in sorted(set(reasons)):
        count = reasons.count(reason)
        skipped = f"{count} {'test' if count == 1 else 'tests'} skipped"
        if is_a_failure(reason):
            print(f"failed: {skipped}, {though_installed(reason)}", file=sys.stderr)
        else:
            print(f"{skipped}: {reason}", file=sys.stderr)
    if not result.wasSuccessful() or any(map(is_a_failure, reasons)):
        return 1
    return SKIPPED if reasons else 0


if __name__ == "__main__":
    sys.path.insert(0, os.getcwd())
    sys.exit(run(unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])))
