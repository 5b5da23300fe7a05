"""What the black-box tests share: how to start a built program and read its output.

Every test script is run as `script PROGRAM [EMULATOR...]`: the program's path and,
for a Windows build, the emulator that runs it.
"""
import contextlib
import glob
import json
import os
import re
import resource
import subprocess
import sys
import unittest

import ctest_outcome

PROGRAM = None
EMULATOR = []
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def is_windows_build():
    return bool(EMULATOR) or (PROGRAM or "").lower().endswith(".exe")


def line_end():
    """The line end the program's text-mode output must carry."""
    return b"\r\n" if is_windows_build() else b"\n"


def run(*arguments, timeout=600, preexec_fn=None):
    """Runs the program with the given arguments; returns (status, stdout, stderr) as bytes."""
    completed = subprocess.run(
        [*EMULATOR, PROGRAM, *map(str, arguments)],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
        check=False,
        preexec_fn=preexec_fn,
    )
    return completed.returncode, completed.stdout, completed.stderr


# The end of a row whose timed window never ran clean: the share of the window's time
# that the timed thread ran, rounded down to hundredths and so below 0.95.
DISTURBED = r"(?:,disturbed,(0\.[0-8][0-9]|0\.9[0-4]))?"

def declaration_files():
    """Each program's declaration, <folder>/<name>.program.json in the tree."""
    return sorted(glob.glob(os.path.join(SOURCE_DIR, "*", "*.program.json")))


def declarations():
    """[the JSON record of each program's declaration], in the order of their files."""
    records = []
    for path in declaration_files():
        with open(path, encoding="utf-8") as file:
            records.append(json.load(file))
    return records


def declared(name):
    """The declaration of the program of that name."""
    return next(record for record in declarations() if record["name"] == name)


def declared_csv(name):
    """(the CSV header, the compiled pattern of a whole row) as the program's declaration
    states them, the row with the disturbed end where the program marks its rows."""
    printed = declared(name)["output"]
    return printed["csv_header"], re.compile(printed["csv_row"] + (DISTURBED if printed.get("disturbed_end") else ""))


SPIN = """
import os, sys
os.sched_setaffinity(0, {int(sys.argv[1])})
try:
    os.setpriority(os.PRIO_PROCESS, 0, -10)  # the priority the programs raise themselves to
except OSError:
    pass
print("spinning", flush=True)
while True:
    pass
"""


@contextlib.contextmanager
def spinning_on(processor):
    """Another program busy on `processor` for the length of the block: a process of the
    test's own that spins there, ended when the block is."""
    spinner = subprocess.Popen([sys.executable, "-c", SPIN, str(processor)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE)
    try:
        if spinner.stdout.readline() != b"spinning\n":
            raise AssertionError(f"the spinning process on processor {processor} did not start")
        yield
    finally:
        spinner.kill()
        spinner.wait()
        spinner.stdout.close()


def assert_prefetched_windows_refused(test, program):
    """A chain's window of fewer bytes than the least the programs take (64 KiB), in which
    the prefetchers follow the walk, is refused as a bad argument naming that floor."""
    for window in ("4096", "16384", "65472"):
        with test.subTest(tlb_locality=window):
            status, out, err = run("--tlb-locality", window, timeout=60)
            test.assertEqual((status, out), (2, b""), err)
            test.assertRegex(err, rb"^" + program.encode() + rb": --tlb-locality takes 0 or a multiple of 64 "
                             rb"from 65536 \(in smaller windows the prefetchers follow the walk\)")


def assert_each_refused(test, cases, program):
    """Each argument list of `cases` is refused as a bad argument: exit 2, nothing on
    standard output, a message that starts with the program's name."""
    for arguments in cases:
        with test.subTest(arguments=arguments):
            status, out, err = run(*arguments, timeout=60)
            test.assertEqual(status, 2, err)
            test.assertEqual(out, b"")
            test.assertRegex(err, rb"^" + program.encode("ascii") + rb": ")


def assert_every_row_disturbed(test, out, row, share_group):
    """Every CSV row after the header ends `,disturbed,S` (group `share_group` of `row`)
    with S below 0.8, as a row measured beside spinning_on's process must."""
    for line in lines(out)[1:]:
        share = row.fullmatch(line)[share_group]
        test.assertIsNotNone(share, f"{line}: half the processor's time went to another program")
        test.assertLess(float(share), 0.8, line)
def address_space_limit(address_space, stack=None):
    """A pre-exec hook that caps the child's address space (and its threads' stacks)."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if stack is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
    return apply


def run_short_of(sought, arguments, low, high, short=rb"cannot (allocate|start)|needs [0-9]+ bytes"):
    """Runs the program under address-space limits from `low` to `high` bytes until one
    run's standard error matches the regular expression `sought`, for memory the program
    asks for after memory whose size depends on the machine: a run that fails short of
    other memory (its message matching `short`) raises the limit, one that succeeds
    lowers it. Returns (status, stdout, stderr) of that run, or None; a run ended by a
    signal, or failed for a reason other than memory, is a failure at once, since the
    search would step past the limit it seeks."""
    while high - low > 1 << 20:
        limit = (low + high) // 2
        status, out, err = run(*arguments, preexec_fn=address_space_limit(limit))
        if status not in (0, 1):
            raise AssertionError(f"status {status} under a limit of {limit} bytes: {err!r}")
        if re.search(sought, err):
            return status, out, err
        if status == 1 and not re.search(short, err):
            raise AssertionError(f"under a limit of {limit} bytes it failed short of no memory: {err!r}")
        if status == 0:
            high = limit
        else:
            low = limit
    return None


def exit_status(value):
    """The status a caller sees for `return value` from main: Windows keeps 32 bits, which
    Wine hands on as the low byte; Linux keeps the low byte too."""
    return value & 0xFF


def csv_rows(test, status, out, err, header, row):
    """The matches of `row` for every row of a successful run's CSV under `header`."""
    test.assertEqual(status, 0, err)
    first, *rows = lines(out)
    test.assertEqual(first, header)
    matches = [row.fullmatch(line) for line in rows]
    for line, fields in zip(rows, matches):
        test.assertIsNotNone(fields, line)
    return matches


def lines(output):
    """Splits standard output into lines, each of which must end with the platform's line
    end; returns them without it."""
    end = line_end()
    if output and not output.endswith(end):
        raise AssertionError(f"output does not end with {end!r}: {output!r}")
    parts = output.split(end)[:-1] if output else []
    for part in parts:
        if b"\n" in part or b"\r" in part:
            raise AssertionError(f"stray line-end character in line {part!r}")
    return [part.decode("ascii") for part in parts]


def main():
    """Runs the calling script's tests; 77 when every one of them was skipped."""
    global PROGRAM, EMULATOR
    PROGRAM, *EMULATOR = sys.argv[1:]
    sys.exit(ctest_outcome.run(unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])))
