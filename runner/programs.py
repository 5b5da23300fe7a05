"""Finding the suite's programs and reading what they print.

Every output is read strictly by the program's contract: a line that does not match
its format, a missing or extra line, a non-zero exit status or a run far past its
usual time is an error, reported with the program, its arguments, its exit status
and what it printed.
"""
import math
import os
import re
import shutil
import signal
import sys

TORVANE, PELLICOT, QUARNEL, TESSELOT, CASCANE, BALLAST = (
    "Torvane", "Pellicot", "Quarnel", "Tesselot", "Cascane", "Ballast")

# Where each program lies in a build tree.
BUILD_PATHS = {TORVANE: "bandwidth", PELLICOT: "core_to_core", QUARNEL: "stride_latency", TESSELOT: "core_to_core",
               CASCANE: "working_set_latency", BALLAST: "loaded_latency"}

# About ten times a usual run and never under two minutes, so that only a program
# that hangs meets them: Torvane takes 3-10 s, Pellicot a few seconds per measured
# pair after its calibration, Quarnel about a second per stride, Cascane about 10 s for
# its default sweep, Ballast under 20 s for its own. Tesselot's time grows with the
# square of the processors: 5 s for 15 of them, about half an hour for 256.
TIMEOUT_SECONDS = {TORVANE: 120, PELLICOT: 600, QUARNEL: 120, TESSELOT: 3600, CASCANE: 300, BALLAST: 180}

# Far above what each prints, far below what would strain the tool's memory: the
# others print a few short lines (Cascane a few dozen rows), Tesselot a row of about 40
# bytes per pair, 1.3 MB for the 32,640 pairs of 256 processors.
OUTPUT_LIMIT_BYTES = {TORVANE: 1 << 20, PELLICOT: 1 << 20, QUARNEL: 1 << 20, TESSELOT: 64 << 20,
                      CASCANE: 1 << 20, BALLAST: 1 << 20}

# No progress from Tesselot: the tool takes anything on a standard error as a fault.
TESSELOT_ARGUMENTS = ["--quiet"]

ALIGN_ERROR = "\nstd::align() error"
CENSUS_FAILURE = re.compile(r"GetLogicalProcessorInformation is not supported"
                            r"|Error: Allocation failure|Error: [0-9]+")
GATE_LINE = "Error! This module work only on AMD Zen."
QUARNEL_ARGUMENT_MESSAGE = re.compile(
    r"Unexpected number of arguments: -?[0-9]+, two expected: offset and cycles count")

# Far beyond any machine's figure, in MiB/s or ns (10^15 ns is eleven days per
# hand-off or load), and within what a saved run holds and reads back: a larger or
# non-finite value printed by a program breaks its contract like any other bad line.
LARGEST_FIGURE = 10**15

# Quarnel's region, in 32-bit words: a stride dividing it leaves no tail, and then
# the checksum line depends on the arguments alone.
REGION_WORDS = 1 << 26
LOADS_PER_CYCLE = 10
LOADS_PER_PASS = 16


# The Windows archive puts the programs in the tool's own folder.
TOOL_DIR = os.path.dirname(os.path.abspath(__file__))


def executable_name(program, platform=sys.platform):
    return program + ".exe" if platform == "win32" else program


def find_program(program, named=None, build_dir=None, own_build_dirs=(), tool_dir=TOOL_DIR,
                 platform=sys.platform):
    """The path of a program: the one named by an option; else the one in the given
    build directory; else the one beside this tool; else the one in the build this
    tool belongs to; else the one on PATH. Returns (path, None), or (None, where it
    was looked for)."""
    if named:
        if os.path.isfile(named) and os.access(named, os.X_OK):
            return os.path.abspath(named), None
        return None, f"{named} is not an executable file"
    name = executable_name(program, platform)
    if build_dir:
        path = os.path.join(build_dir, BUILD_PATHS[program], name)
        if os.path.isfile(path):
            return executable(path)
        return None, f"no {path}; build the programs first"
    beside = os.path.join(tool_dir, name)
    if os.path.isfile(beside):
        # Unpacked from the Windows archive, where a file runs by its name alone.
        return os.path.abspath(beside), None
    own_builds = [os.path.join(directory, BUILD_PATHS[program], name)
                  for directory in own_build_dirs]
    for path in own_builds:
        if os.path.isfile(path):
            return executable(path)
    found = shutil.which(name)
    if found:
        return os.path.abspath(found), None
    return None, f"not in {' or '.join([beside, *own_builds, 'PATH'])}"


def executable(path):
    """A program that is there but may not be run is no reason to look elsewhere."""
    if os.access(path, os.X_OK):
        return os.path.abspath(path), None
    return None, f"{path} is not executable"


def line_end(path):
    """Windows programs end their lines with CR LF, whatever runs them."""
    return b"\r\n" if path.lower().endswith(".exe") else b"\n"


def split_lines(output, end):
    """The lines of an output in which every line, the last one included, ends with
    `end` and no other line-end character appears."""
    if not output:
        return []
    if not output.endswith(end):
        raise ValueError("its output does not end with a line end")
    lines = output[:-len(end)].split(end)
    for number, line in enumerate(lines, 1):
        if b"\n" in line or b"\r" in line:
            raise ValueError(f"line {number} holds a stray line-end character")
        if not line.isascii():
            raise ValueError(f"line {number} is not plain ASCII text")
    return [line.decode("ascii") for line in lines]


def csv_rows(stdout, end, header, row, row_text):
    """[(line number, line, match)] of a CSV output: the exact header line, then rows
    each matching the `row` pattern whole (`row_text` names what one must be); raises
    ValueError where the output breaks that. The header alone gives no rows."""
    lines = split_lines(stdout, end)
    if not lines:
        raise ValueError("it printed nothing, not even its header line")
    if lines[0] != header:
        raise ValueError(f"its header line {lines[0]!r} is not {header!r}")
    rows = []
    for number, line in enumerate(lines[1:], 2):
        match = row.fullmatch(line)
        if not match:
            raise ValueError(f"its line {number} {line!r} is not {row_text}")
        rows.append((number, line, match))
    return rows


def figure(text, what):
    """The number a program printed, as an int for digits alone, else a float; raises
    ValueError for one beyond LARGEST_FIGURE, which no measurement gives."""
    if len(text) > 40:
        raise ValueError(f"{what} {text[:20]}... has {len(text)} characters, far more than "
                         f"any figure a machine gives")
    value = int(text) if text.isdigit() else float(text)
    if not (math.isfinite(value) and value <= LARGEST_FIGURE):
        raise ValueError(f"{what} {text!r} is beyond {LARGEST_FIGURE:.0e}, which no machine gives")
    return value


def expect_line_count(lines, count, what):
    if len(lines) != count:
        raise ValueError(f"printed {len(lines)} lines where {count} were expected ({what})")


# Torvane: "%zd%s\n", the Write rate then the Read rate in MiB/s, each maybe " FAILED".

TORVANE_LINE = re.compile(r"(0|[1-9][0-9]*)( FAILED)?")


def parse_torvane(stdout, end):
    """[(Write MiB/s, flagged), (Read MiB/s, flagged)]."""
    lines = split_lines(stdout, end)
    expect_line_count(lines, 2, "the Write rate, then the Read rate")
    rates = []
    for name, line in zip(("Write", "Read"), lines):
        match = TORVANE_LINE.fullmatch(line)
        if not match:
            raise ValueError(f"its {name} line {line!r} is not a rate in MiB/s "
                             f"with an optional \" FAILED\"")
        rate = figure(match.group(1), f"its {name} rate")
        if rate == 0:
            raise ValueError(f"its {name} rate is 0 MiB/s, which no memory gives")
        rates.append((rate, match.group(2) is not None))
    return rates


# Pellicot: maybe a census failure message (no line end), maybe the processor gate's
# warning, then up to two hand-off times in nanoseconds in iostream's default format.

def is_default_float_format(text):
    """Whether the text is how C++'s default stream format (printf's %g, six
    significant digits) writes some positive finite number."""
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?(e[+-][0-9]{2,3})?", text):
        return False
    value = float(text)
    if not (value > 0 and math.isfinite(value)):
        return False
    # Some C runtimes write three exponent digits where others write two.
    canonical = re.sub(r"e([+-])0?([0-9]{2})$", r"e\1\2", text)
    return "%g" % value == canonical


def parse_pellicot(stdout, end):
    """(whether it warned that the processor is not AMD family 23, [ns per hand-off])."""
    census = CENSUS_FAILURE.match(stdout.decode("ascii", errors="replace"))
    if census:
        raise ValueError(f"its processor census failed ({census.group(0)!r}), so no hand-off "
                         f"could be measured")
    lines = split_lines(stdout, end)
    warned = bool(lines) and lines[0] == GATE_LINE
    results = lines[1:] if warned else lines
    if len(results) > 2:
        raise ValueError(f"printed {len(results)} result lines where at most 2 are possible")
    for line in results:
        if not is_default_float_format(line):
            raise ValueError(f"its line {line!r} is not a positive number of nanoseconds")
    return warned, [float(figure(line, "its hand-off time")) for line in results]


SAME_L3, OTHER_L3, UNNAMED_PAIR = "same L3 group", "other L3 group", "unnamed pair"
HAND_OFF_PAIRS = (SAME_L3, OTHER_L3, UNNAMED_PAIR)


def name_hand_offs(values, expected):
    """Names Pellicot's result lines by the pairs that the topology admits.

    Two lines are always the same-group then the other-group hand-off. One line is
    either, so it is named by the topology when that is known and admits exactly one
    pair, and left unnamed when the topology is unknown. A count of lines that the
    known topology cannot produce is an error."""
    if expected is None:
        if len(values) == 2:
            return {SAME_L3: values[0], OTHER_L3: values[1]}
        return {UNNAMED_PAIR: values[0]} if values else {}
    pairs = [pair for pair, admitted in zip((SAME_L3, OTHER_L3), expected) if admitted]
    if len(values) != len(pairs):
        raise ValueError(f"printed {len(values)} result lines, but this machine's topology "
                         f"admits {len(pairs)} ({', '.join(pairs) or 'no pair'})")
    return dict(zip(pairs, values))


# Quarnel OFFSET CYCLES: "%5.2f\n" ns per load, then "%d\n" the checksum.

LATENCY_LINE = re.compile(r" *[0-9]+\.[0-9]{2}")
CHECKSUM_LINE = re.compile(r"0|-?[1-9][0-9]*")


def expected_checksum(offset, cycles):
    """Quarnel's checksum line when the stride divides its region, else None: the
    chain then holds each index once, so the touch sum is fixed, and the walk's end
    follows from the number of loads."""
    stride = offset >> 2
    if stride < 1 or REGION_WORDS % stride:
        return None
    groups = REGION_WORDS // stride
    steps = LOADS_PER_CYCLE * cycles
    loads = LOADS_PER_PASS * ((steps + LOADS_PER_PASS - 1) // LOADS_PER_PASS)
    position = loads % REGION_WORDS
    final_index = (position % groups) * stride + position // groups
    touch_sum = REGION_WORDS * (REGION_WORDS - 1) // 2
    checksum = (touch_sum + final_index) % 2**32
    return checksum - 2**32 if checksum >= 2**31 else checksum


def parse_quarnel(stdout, end, offset, cycles):
    """The latency in ns per load; the checksum is checked where it can be predicted."""
    lines = split_lines(stdout, end)
    expect_line_count(lines, 2, "the latency, then the checksum")
    latency, checksum = lines
    if not (LATENCY_LINE.fullmatch(latency) and "%5.2f" % float(latency) == latency):
        raise ValueError(f"its latency line {latency!r} is not a number of nanoseconds "
                         f"written as %5.2f")
    if not (CHECKSUM_LINE.fullmatch(checksum) and -2**31 <= int(checksum) < 2**31):
        raise ValueError(f"its checksum line {checksum!r} is not a 32-bit decimal integer")
    if figure(latency.strip(), "its latency") == 0:
        raise ValueError(f"its latency line {latency!r} is no time, and no load takes none")
    expected = expected_checksum(offset, cycles)
    if expected is not None and int(checksum) != expected:
        raise ValueError(f"its checksum {checksum} is not the {expected} that a complete "
                         f"walk of this stride and cycle count gives")
    return float(latency)


def killing_signal(status):
    """The name of the signal that ended a program on a POSIX system, or None."""
    if status is None or status >= 0 or sys.platform == "win32":
        return None
    try:
        return signal.Signals(-status).name
    except ValueError:
        return str(-status)


def exit_status_text(status):
    """An exit status as a person reads it; on Windows a status code such as an
    access violation in hexadecimal."""
    if status is None:
        return "none, it did not end by itself"
    if killed := killing_signal(status):
        return f"none, killed by signal {killed}"
    if sys.platform == "win32" and status >= 0x80000000:
        return f"{status:#x}"
    return str(status)


def failure_reason(run):
    """Why a run gave no result: the run itself, before its output is read."""
    if run.problem:
        return run.problem
    if run.exit_status == 0:
        return "it wrote to standard error although it succeeded" if run.stderr else None
    text = run.stdout.decode("ascii", errors="replace")
    if run.program == TORVANE and text == ALIGN_ERROR:
        return "could not get its 1 GiB buffer"
    if run.program == QUARNEL and QUARNEL_ARGUMENT_MESSAGE.fullmatch(text):
        return "refused its number of arguments"
    if killed := killing_signal(run.exit_status):
        return f"it was killed by signal {killed}"
    return f"it ended with exit status {exit_status_text(run.exit_status)}"


def shown(output, limit=2000):
    if not output:
        return "nothing"
    text = output.decode("utf-8", errors="replace")
    return repr(text if len(text) <= limit else text[:limit] + "...")


def describe_failure(run, reason):
    """The error report of a run: the command, why it failed and all it printed."""
    command = " ".join([run.path, *run.arguments])
    return (f"{run.program} failed: {reason}\n"
            f"  command: {command}\n"
            f"  exit status: {exit_status_text(run.exit_status)}\n"
            f"  standard output: {shown(run.stdout)}\n"
            f"  standard error: {shown(run.stderr)}")


def read_run(run, parse):
    """(what `parse` makes of the output, None), or (None, the error report)."""
    reason = failure_reason(run)
    if reason is None:
        try:
            return parse(run.stdout, line_end(run.path)), None
        except ValueError as error:
            reason = str(error)
    return None, describe_failure(run, reason)
