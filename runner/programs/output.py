"""Reading what a program printed, strictly by its contract: a line that does not
match its format, a missing or extra line, a non-zero exit status or a run far past its
usual time is an error, reported with the program, its arguments, its exit status and
what it printed.
"""
import math
import signal
import sys

from results.checking import describe

# Far beyond any machine's figure, in MiB/s or ns (10^15 ns is eleven days per
# hand-off or load), and within what a saved run holds and reads back: a larger or
# non-finite value printed by a program breaks its contract like any other bad line.
LARGEST_FIGURE = 10**15


# The end our own programs give a row whose timed window never had its processor to
# itself: the share of the window's wall time that the timed thread ran, rounded down.
DISTURBED_END = r"(?:,disturbed,(0\.[0-8][0-9]|0\.9[0-4]))?"


def disturbed_share(text):
    """The share of a row's `,disturbed,S` end as a number, or None for a clean row."""
    return None if text is None else float(text)


def is_share(value):
    """Whether a saved `disturbed` share is one a program prints."""
    return type(value) in (int, float) and 0 <= value < 0.95


def check_disturbed(record, where):
    """Refuses a saved record's `disturbed` that is not a share a program prints; raises
    ValueError."""
    if "disturbed" in record and not is_share(record["disturbed"]):
        raise ValueError(f"{where}.disturbed is {describe(record['disturbed'])}, not a share "
                         f"from 0 to 0.94 of a window that never ran clean")


def disturbed_note(program, window, share):
    """The note on a row whose window never ran clean."""
    return (f"{program}'s {window} never had its processor to itself: its timed thread ran "
            f"{share:.0%} of the time, so another program or the host had the rest; that row "
            f"is marked disturbed.")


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


def rows_printed(stdout, end, parse):
    """What `parse(output, end)` makes of the whole lines a program printed before a
    signal stopped it, where it takes them as a first part of its output; else None."""
    whole = stdout[:stdout.rfind(end) + len(end)] if end in stdout else b""
    try:
        return parse(whole, end)
    except ValueError:
        return None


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


def no_known_failure(text):
    return None


def failure_reason(run, known_failure=no_known_failure):
    """Why a run gave no result: the run itself, before its output is read;
    `known_failure(output text)` names a failure the program reports in words."""
    if run.problem:
        return run.problem
    if run.exit_status == 0:
        return "it wrote to standard error although it succeeded" if run.stderr else None
    if known := known_failure(run.stdout.decode("ascii", errors="replace")):
        return known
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


def read_run(run, parse, known_failure=no_known_failure):
    """(what `parse` makes of the output, None), or (None, the error report)."""
    reason = failure_reason(run, known_failure)
    if reason is None:
        try:
            return parse(run.stdout, line_end(run.path)), None
        except ValueError as error:
            reason = str(error)
    return None, describe_failure(run, reason)
