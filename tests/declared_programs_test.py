"""Every declared program as its declaration states it: one with options prints its
declared usage for --help and exits 0; and one whose standard output cannot be written
ends with exit status 1 and says so on standard error, whatever it measured (standard
output on a full device, /dev/full, or closed; each program makes its contract test's
short run).

Run as `declared_programs_test.py PROGRAM... -- [EMULATOR...]`, a path for each
declared program's build target."""
import importlib
import os
import re
import subprocess
import sys
import unittest

import contract
import ctest_outcome

PATHS = []


def close_standard_output():
    os.close(1)


# (what standard output is, how the child gets it: (stdout, pre-exec hook)).
STANDARD_OUTPUTS = (
    ("a full device", lambda: (open("/dev/full", "wb"), None)),
    ("closed", lambda: (subprocess.DEVNULL, close_standard_output)),
)


def path_of(target):
    return next(path for path in PATHS
                if os.path.basename(path).removesuffix(".exe") == target)


def run(path, *arguments, stdout=subprocess.PIPE, hook=None):
    return subprocess.run([*contract.EMULATOR, path, *arguments], stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE, preexec_fn=hook, timeout=600, check=False)


def usage_text(declaration):
    """The usage as the program prints it: the declared lines, then each option with its
    help in a column two past the longest option."""
    indent = " " * len(f"usage: {declaration['name']} ")
    lines = [f"usage: {declaration['usage'][0]}", *(indent + line for line in declaration["usage"][1:])]
    options = declaration["options"]
    widest = max((len(option["option"]) for option in options), default=0)
    for option in options:
        first, *rest = option["help"]
        lines += [f"  {option['option']:<{widest + 2}}{first}", *(" " * (widest + 4) + line for line in rest)]
    return "".join(line + "\n" for line in lines)


class Help(unittest.TestCase):
    def test_prints_the_declared_usage_on_standard_output(self):
        for declaration in contract.declarations():
            if not declaration["options"]:
                continue  # a program of no options reads no --help either
            with self.subTest(program=declaration["name"]):
                completed = run(path_of(declaration["target"]), "--help")
                self.assertEqual(completed.returncode, 0, completed.stderr)
                self.assertEqual(completed.stderr, b"")
                self.assertEqual(contract.lines(completed.stdout), usage_text(declaration).splitlines())


class UnwrittenOutput(unittest.TestCase):
    def test_is_a_failure_named_on_standard_error(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("this system has no /dev/full")
        for declaration in contract.declarations():
            arguments, _ = importlib.import_module(declaration["contract_test"].removesuffix(".py")).SHORT_RUN
            for what, standard_output in STANDARD_OUTPUTS:
                with self.subTest(program=declaration["name"], standard_output=what):
                    stdout, hook = standard_output()
                    try:
                        completed = run(path_of(declaration["target"]), *arguments, stdout=stdout, hook=hook)
                    finally:
                        if stdout is not subprocess.DEVNULL:
                            stdout.close()
                    self.assertEqual(completed.returncode, 1, completed.stderr)
                    self.assertRegex(completed.stderr, re.escape(declaration["name"]).encode()
                                     + rb": cannot write standard output: [^\r\n]+\r?\n")


if __name__ == "__main__":
    separator = sys.argv.index("--")
    PATHS, contract.EMULATOR = sys.argv[1:separator], sys.argv[separator + 1:]
    sys.exit(ctest_outcome.run(unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])))
