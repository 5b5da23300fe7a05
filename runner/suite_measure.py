#!/usr/bin/env python3
"""Measures this machine with the suite's three programs and shows, saves, compares
and plots the result.

Each program is started directly, several times, and its output read by its
contract; what goes wrong is reported and the run goes on with the rest. Everything
that can be checked is checked before anything runs; the run is saved before it is
shown, and an interruption stops the running program and saves what was measured.
"""
import argparse
import datetime
import os
import re
import sys
import time

RUNNER_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(RUNNER_DIR)
# The tool's modules lie beside it, also where Python puts no script folder on the
# path (python3 -I).
if RUNNER_DIR not in sys.path:
    sys.path.insert(0, RUNNER_DIR)

import machine as machines  # noqa: E402
import measuring  # noqa: E402
import plot  # noqa: E402
import processes  # noqa: E402
import programs  # noqa: E402
import report  # noqa: E402
import storage  # noqa: E402
from programs import PELLICOT, QUARNEL, TORVANE  # noqa: E402

# Quarnel walks whole 32-bit words, from one word up to its whole 256 MiB region.
WORD_BYTES = 4
MIN_STRIDE, MAX_STRIDE = WORD_BYTES, 256 << 20

# A default round takes about 20 s, so a thousand rounds take most of a working day.
MAX_REPEAT = 1000

EXIT_STATUSES = ("0 when every measurement succeeded, 1 when one failed or was flagged "
                 "FAILED, 2 when the command line, a file or a program is unusable (nothing "
                 "is run then) or a file could not be saved, 128 + the signal number when "
                 "interrupted (130 for Ctrl-C, 143 for SIGTERM, 129 for SIGHUP)")


def suite_version(tool_dir=RUNNER_DIR):
    """The version in the VERSION file beside the tool, which the Windows archive
    carries, else in the top-level CMakeLists.txt of the tree the tool belongs to."""
    try:
        with open(os.path.join(tool_dir, "VERSION"), encoding="utf-8") as file:
            return file.read().strip()
    except FileNotFoundError:
        pass
    try:
        with open(os.path.join(os.path.dirname(tool_dir), "CMakeLists.txt"), encoding="utf-8") as file:
            match = re.search(r"project\([^)]*\bVERSION\s+([0-9][0-9.]*)", file.read())
    except OSError:
        return None
    return match.group(1) if match else None


def own_build_dirs():
    """The build of this tree whose programs this tool runs unless told otherwise."""
    preset = "windows" if sys.platform == "win32" else "linux"
    return [os.path.join(SOURCE_DIR, "build", preset)]


def parse_stride(text):
    match = re.fullmatch(r"([0-9]{1,10})\s*(B|K|KiB|M|MiB)?", text.strip(), re.IGNORECASE)
    if not match:
        raise argparse.ArgumentTypeError(f"{text!r} is not a stride such as 64, 4KiB or 16MiB")
    unit = (match.group(2) or "B").upper()[0]
    stride = int(match.group(1)) * {"B": 1, "K": 2**10, "M": 2**20}[unit]
    if not MIN_STRIDE <= stride <= MAX_STRIDE:
        raise argparse.ArgumentTypeError(
            f"stride {text!r} lies outside {MIN_STRIDE} B to {report.stride_text(MAX_STRIDE)}")
    if stride % WORD_BYTES:
        raise argparse.ArgumentTypeError(
            f"stride {text!r} is not a whole number of {WORD_BYTES}-byte words, which is "
            f"what Quarnel walks")
    return stride


def parse_strides(text):
    strides = [parse_stride(part) for part in text.split(",") if part.strip()]
    if not strides:
        raise argparse.ArgumentTypeError("no stride given")
    return sorted(set(strides))


def repeat_count(text):
    if not re.fullmatch(r"[0-9]{1,5}", text) or not 1 <= int(text) <= MAX_REPEAT:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number from 1 to {MAX_REPEAT}")
    return int(text)


def file_name(text):
    if not text:
        raise argparse.ArgumentTypeError("an empty name names no file")
    return text


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="Measures memory bandwidth, core-to-core hand-off times and strided "
                    "memory latency with the suite's programs and prints a table.",
        epilog=f"Exit status: {EXIT_STATUSES}.")
    parser.add_argument("--repeat", metavar="N", type=repeat_count, default=3,
                        help=f"runs of each measurement, 1 to {MAX_REPEAT} (default 3)")
    parser.add_argument("--strides", metavar="LIST", type=parse_strides,
                        default=sorted(measuring.DEFAULT_STRIDES),
                        help="Quarnel strides, comma-separated, in bytes or with KiB/MiB, "
                             "multiples of 4 B from 4 B to 256 MiB "
                             "(default 64,256,4KiB,64KiB,1MiB,16MiB)")
    parser.add_argument("--json", metavar="FILE", type=file_name,
                        help="save every value and the summary as JSON")
    parser.add_argument("--compare", metavar="OLD.json", type=file_name,
                        help="show the run beside an earlier one saved with --json")
    parser.add_argument("--plot", metavar="FILE.png", type=file_name,
                        help="draw latency against stride and the bandwidths (needs "
                             "matplotlib; the name's ending picks a format it can write)")
    parser.add_argument("--quiet", action="store_true", help="show no progress")
    parser.add_argument("--build-dir", metavar="DIR", type=file_name,
                        help="run the programs of this build tree (default: this tree's "
                             f"{os.path.relpath(own_build_dirs()[0], SOURCE_DIR)}, else PATH)")
    for program in (TORVANE, PELLICOT, QUARNEL):
        parser.add_argument(f"--{program.lower()}", metavar="PATH", type=file_name,
                            help=f"the {program} to run")
    return parser.parse_args(argv)


def find_programs(options):
    """{program: path}; raises ValueError naming every program that is missing."""
    found, missing = {}, []
    for program in (TORVANE, PELLICOT, QUARNEL):
        path, where = programs.find_program(program, getattr(options, program.lower()),
                                            options.build_dir, own_build_dirs())
        if path:
            found[program] = path
        else:
            missing.append(f"{program}: {where}")
    if missing:
        raise ValueError("cannot find the programs to run:\n  " + "\n  ".join(missing))
    return found


def check_before_measuring(options):
    """(the earlier run or None, {program: path}); raises ValueError for anything that
    would fail only after the measuring."""
    if options.plot:
        plot.require_matplotlib()
        plot.picture_format(options.plot)
        storage.check_destination(options.plot, "--plot")
    earlier = storage.load_run(options.compare) if options.compare else None
    if options.json:
        storage.check_destination(options.json, "--json")
        if options.plot and os.path.realpath(options.json) == os.path.realpath(options.plot):
            raise ValueError(f"--json and --plot both name {options.json}")
    return earlier, find_programs(options)


def make_console(stream, quiet):
    """(show progress, show a message, end the progress): progress updates one line
    in place on a terminal and prints plain lines otherwise; messages always appear,
    never mixed into a progress line. A closed stream is given up, not fatal."""
    on_terminal = stream.isatty()
    state = {"width": 0, "closed": False}

    def write(text):
        if state["closed"]:
            return
        try:
            stream.write(text)
            stream.flush()
        except (BrokenPipeError, ValueError):
            state["closed"] = True

    def clear():
        if state["width"]:
            write("\r" + " " * state["width"] + "\r")
            state["width"] = 0

    def progress(text):
        if quiet:
            return
        if on_terminal:
            text = text[:max(20, terminal_columns(stream) - 1)]
            clear()
            write(text)
            state["width"] = len(text)
        else:
            write(text + "\n")

    def message(text):
        clear()
        write(text + "\n")

    return progress, message, clear


def terminal_columns(stream):
    """The width of the terminal this stream writes to, whatever the other streams are."""
    try:
        return os.get_terminal_size(stream.fileno()).columns
    except (AttributeError, ValueError, OSError):
        return 80


def show(stdout, text):
    """Writes to standard output. A reader that has gone (`| head`) ends nothing else:
    the run is saved before, and the picture is drawn after."""
    try:
        stdout.write(text)
        stdout.flush()
    except BrokenPipeError:
        if stdout is sys.stdout:
            # So that the interpreter's last flush of what is buffered does not fail too.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, stdout.fileno())
            os.close(devnull)


def main(argv=None, stdout=sys.stdout, stderr=sys.stderr):
    options = parse_arguments(argv)
    progress, message, end_progress = make_console(stderr, options.quiet)
    with processes.stopping_on_signals() as signals:
        try:
            return measure_and_report(options, signals, stdout, progress, message, end_progress)
        except processes.Interrupted as interruption:
            end_progress()
            message(f"suite_measure: interrupted by {interruption.name}")
            return interruption.exit_status()


def measure_and_report(options, signals, stdout, progress, message, end_progress):
    try:
        earlier, found = check_before_measuring(options)
    except ValueError as error:
        message(f"suite_measure: {error}")
        return 2

    started = datetime.datetime.now().astimezone()
    clock = time.monotonic()
    machine = machines.describe_machine(suite_version())
    measurements, runs, warnings, interrupted_by = measuring.measure(
        found, options.strides, options.repeat,
        machines.expected_hand_offs(machine["hand_off_topology"]), progress, message)
    end_progress()
    result = {
        "format": storage.FORMAT,
        "format_version": storage.FORMAT_VERSION,
        "started": started.isoformat(timespec="seconds"),
        "wall_seconds": round(time.monotonic() - clock, 3),
        "interrupted": interrupted_by is not None,
        "machine": machine,
        "settings": {"repeat": options.repeat,
                     "strides": [{"bytes": stride, "cycles": measuring.cycles_for(stride)}
                                 for stride in options.strides]},
        "programs": found,
        "measurements": [report.summarise(m, options.repeat) for m in measurements],
        "warnings": warnings,
        "runs": runs,
    }
    if interrupted_by is not None:
        return end_interrupted(result, options, signals, processes.Interrupted(interrupted_by),
                               message)

    status = 1 if report.has_failures(result) else 0
    saved = False
    try:
        if options.json:
            try:
                with processes.held(signals):
                    storage.save_run(result, options.json)
                    saved = True
            except OSError as error:
                message(f"suite_measure: cannot save {options.json}: {error.strerror or error}; "
                        f"the file is as it was")
                status = 2
        text = report.render_table(result)
        if earlier is not None:
            text += "\n" + report.render_comparison(result, earlier, options.compare)
        show(stdout, text + report.closing_line(result))
        if options.plot:
            try:
                plot.draw(result, earlier, options.plot)
            except OSError as error:
                message(f"suite_measure: cannot save {options.plot}: {error.strerror or error}; "
                        f"the file is as it was")
                status = 2
    except processes.Interrupted as interruption:
        kept = f"; the run is saved in {options.json}" if saved else ""
        message(f"suite_measure: interrupted by {interruption.name}{kept}")
        return interruption.exit_status()
    return status


def end_interrupted(result, options, signals, interruption, message):
    """Saves what was measured before the interruption, marked so, and says where."""
    planned = options.repeat * len(measuring.one_round(options.strides))
    done = f"interrupted by {interruption.name} after {len(result['runs'])} of {planned} " \
           f"program runs"
    if not result["runs"]:
        kept = "; nothing was measured" + (f", {options.json} is as it was" if options.json else "")
    elif not options.json:
        kept = "; nothing was saved (--json FILE keeps what was measured)"
    else:
        try:
            with processes.held(signals):
                storage.save_run(result, options.json)
            kept = f"; what was measured is saved in {options.json}, marked as interrupted"
        except OSError as error:
            kept = f"; cannot save {options.json}: {error.strerror or error}"
    message(f"suite_measure: {done}{kept}")
    return interruption.exit_status()


if __name__ == "__main__":
    sys.exit(main())
