#!/usr/bin/env python3
"""Measures this machine with the suite's three programs and shows, saves, compares
and plots the result.

Each program is started directly, several times, and its output read by its
contract; what goes wrong is reported and the run goes on with the rest. The exit
status is 1 when any measurement failed or was flagged FAILED, 2 when the command
line, a file or a program is not usable, 0 otherwise.
"""
import argparse
import datetime
import math
import os
import re
import shutil
import sys
import time

import machine as machines
import programs
import report
from programs import PELLICOT, QUARNEL, TORVANE

RUNNER_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(RUNNER_DIR)

# The default sweep: a cache line, four lines, a page, and strides far beyond the
# page. Each cycle count makes its walk take about a second on a current server
# processor (about 8, 60, 320, 200, 16 and 10 ns per load): the widest strides touch
# few distinct lines, which stay cached, and so are cheap again.
DEFAULT_STRIDES = {64: 10_000_000, 256: 2_000_000, 4096: 300_000, 65536: 500_000,
                   1 << 20: 5_000_000, 16 << 20: 10_000_000}

# Quarnel's offset must give a stride of one word up to its whole 256 MiB region.
MIN_OFFSET, MAX_OFFSET = 4, 268_435_459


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
    match = re.fullmatch(r"([0-9]+)\s*(B|K|KiB|M|MiB)?", text.strip(), re.IGNORECASE)
    if not match:
        raise argparse.ArgumentTypeError(f"{text!r} is not a stride such as 64, 4KiB or 16MiB")
    unit = (match.group(2) or "B").upper()[0]
    stride = int(match.group(1)) * {"B": 1, "K": 2**10, "M": 2**20}[unit]
    if not MIN_OFFSET <= stride <= MAX_OFFSET:
        raise argparse.ArgumentTypeError(
            f"stride {text!r} lies outside {MIN_OFFSET} B to {MAX_OFFSET} B")
    return stride


def parse_strides(text):
    strides = [parse_stride(part) for part in text.split(",") if part.strip()]
    if not strides:
        raise argparse.ArgumentTypeError("no stride given")
    return sorted(set(strides))


def positive_count(text):
    if not re.fullmatch(r"[0-9]+", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of at least 1")
    return int(text)


def cycles_for(stride):
    """A stride of the default sweep keeps its cycle count; another takes that of the
    nearest default stride, whose loads cost about as much."""
    nearest = min(DEFAULT_STRIDES, key=lambda default: abs(math.log2(default / stride)))
    return DEFAULT_STRIDES[nearest]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description="Measures memory bandwidth, core-to-core hand-off times and strided "
                    "memory latency with the suite's programs and prints a table.",
        epilog="Exit status: 0 when every measurement succeeded, 1 when one failed or was "
               "flagged FAILED, 2 when the command line, a file or a program is unusable.")
    parser.add_argument("--repeat", metavar="N", type=positive_count, default=3,
                        help="runs of each measurement (default 3)")
    parser.add_argument("--strides", metavar="LIST", type=parse_strides,
                        default=sorted(DEFAULT_STRIDES),
                        help="Quarnel strides, comma-separated, in bytes or with KiB/MiB "
                             "(default 64,256,4KiB,64KiB,1MiB,16MiB)")
    parser.add_argument("--json", metavar="FILE", help="save every value and the summary as JSON")
    parser.add_argument("--compare", metavar="OLD.json",
                        help="show the run beside an earlier one saved with --json")
    parser.add_argument("--plot", metavar="FILE.png",
                        help="draw latency against stride and the bandwidths (needs matplotlib)")
    parser.add_argument("--quiet", action="store_true", help="show no progress")
    parser.add_argument("--build-dir", metavar="DIR",
                        help="run the programs of this build tree (default: this tree's "
                             f"{os.path.relpath(own_build_dirs()[0], SOURCE_DIR)}, else PATH)")
    for program in (TORVANE, PELLICOT, QUARNEL):
        parser.add_argument(f"--{program.lower()}", metavar="PATH", help=f"the {program} to run")
    return parser.parse_args(argv)


def check_destination(path, option):
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory) or not os.access(directory, os.W_OK):
        raise ValueError(f"{option} {path}: cannot write into {directory}")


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


def plan(strides, repeat):
    """The program runs, round by round, so that slow drifts of the machine (heat,
    other load) spread over every measurement instead of one."""
    one_round = [(TORVANE, []), (PELLICOT, [])]
    one_round += [(QUARNEL, [stride, cycles_for(stride)]) for stride in strides]
    return [(round_number, program, arguments)
            for round_number in range(1, repeat + 1) for program, arguments in one_round]


def step_text(program, arguments):
    if program == TORVANE:
        return "Torvane, memory bandwidth"
    if program == PELLICOT:
        return "Pellicot, core-to-core hand-offs"
    return f"Quarnel, latency at stride {report.stride_text(arguments[0])}"


def make_console(stream, quiet):
    """(show progress, show a message, end the progress): progress updates one line
    in place on a terminal and prints plain lines otherwise; messages always appear,
    never mixed into a progress line."""
    on_terminal = stream.isatty()
    shown = {"width": 0}

    def clear():
        if shown["width"]:
            stream.write("\r" + " " * shown["width"] + "\r")
            shown["width"] = 0

    def progress(text):
        if quiet:
            return
        if on_terminal:
            width = max(20, shutil.get_terminal_size().columns - 1)
            text = text[:width]
            clear()
            stream.write(text)
            shown["width"] = len(text)
        else:
            stream.write(text + "\n")
        stream.flush()

    def message(text):
        clear()
        stream.write(text + "\n")
        stream.flush()

    def finish():
        clear()
        stream.flush()

    return progress, message, finish


def measure(found, options, expected, progress, message):
    """Runs the plan; returns (measurements in table order, run records, warnings)."""
    measurements = {}

    def measurement(key_maker, *arguments):
        candidate = key_maker(*arguments)
        return measurements.setdefault(candidate["key"], candidate)

    # Rows in the order of the table, whatever the runs bring.
    for kind in ("Write", "Read"):
        measurement(report.bandwidth_measurement, kind)
    for stride in options.strides:
        measurement(report.latency_measurement, stride, cycles_for(stride))

    runs, warnings, last_seconds = [], [], {}
    steps = plan(options.strides, options.repeat)
    started = time.monotonic()
    for number, (round_number, program, arguments) in enumerate(steps, 1):
        remaining = remaining_estimate(steps[number - 1:], last_seconds)
        progress(f"[{number}/{len(steps)}] {step_text(program, arguments)}, run {round_number} "
                 f"of {options.repeat}; {time.monotonic() - started:.0f} s so far{remaining}")
        run = programs.run_program(program, found[program], arguments,
                                   programs.TIMEOUT_SECONDS[program])
        last_seconds[(program, tuple(arguments))] = run.seconds
        if program == TORVANE:
            error = take_torvane(run, measurement)
        elif program == PELLICOT:
            error = take_pellicot(run, expected, measurement, warnings)
        else:
            error = take_quarnel(run, measurement)
        if error:
            message(error)
        runs.append({"program": program, "path": run.path, "arguments": run.arguments,
                     "exit_status": run.exit_status, "seconds": round(run.seconds, 3),
                     "stdout": run.stdout.decode("utf-8", errors="replace"),
                     "stderr": run.stderr.decode("utf-8", errors="replace"), "error": error})
    order = ["write_bandwidth", "read_bandwidth", "hand_off_same_l3", "hand_off_other_l3",
             "hand_off_unnamed"]
    ordered = [measurements[key] for key in order if key in measurements]
    ordered += [m for key, m in measurements.items() if key not in order]
    return ordered, runs, warnings


def remaining_estimate(steps_left, last_seconds):
    """The time the rest will take, once every kind of step has been timed once."""
    times = [last_seconds.get((program, tuple(arguments))) for _, program, arguments in steps_left]
    if None in times:
        return ""
    return f", about {sum(times):.0f} s to go"


def take_torvane(run, measurement):
    rates, error = programs.read_run(run, programs.parse_torvane)
    for kind, index in (("Write", 0), ("Read", 1)):
        target = measurement(report.bandwidth_measurement, kind)
        if rates:
            report.record(target, value=rates[index][0], flagged=rates[index][1])
        else:
            report.record(target, error=error)
    return error


def take_pellicot(run, expected, measurement, warnings):
    def parse(stdout, end):
        warned, values = programs.parse_pellicot(stdout, end)
        return warned, programs.name_hand_offs(values, expected)

    parsed, error = programs.read_run(run, parse)
    if parsed is None:
        # The error belongs to every pair this machine admits (both when that is unknown).
        admitted = expected or (True, True)
        for pair, admits in zip((programs.SAME_L3, programs.OTHER_L3), admitted):
            report.record(measurement(report.hand_off_measurement, pair),
                          error=error if admits else None)
        return error
    warned, named = parsed
    if warned:
        note = ("Pellicot warned that this processor is not AMD family 23 "
                f"({programs.GATE_LINE!r}) and measured all the same.")
        if note not in warnings:
            warnings.append(note)
    pairs = [programs.SAME_L3, programs.OTHER_L3]
    if programs.UNNAMED_PAIR in named:
        pairs = [programs.UNNAMED_PAIR]
        note = ("Pellicot printed one hand-off time, of either the same or the other L3 group; "
                "this machine's topology could not be read to tell which.")
        if note not in warnings:
            warnings.append(note)
    for pair in pairs:
        report.record(measurement(report.hand_off_measurement, pair), value=named.get(pair))
    return None


def take_quarnel(run, measurement):
    stride, cycles = (int(argument) for argument in run.arguments)
    latency, error = programs.read_run(
        run, lambda stdout, end: programs.parse_quarnel(stdout, end, stride, cycles))
    report.record(measurement(report.latency_measurement, stride, cycles),
                  value=latency, error=error)
    return error


def main(argv=None, stdout=sys.stdout, stderr=sys.stderr):
    options = parse_arguments(argv)
    progress, message, finish = make_console(stderr, options.quiet)
    try:
        if options.plot:
            import plot
            plot.require_matplotlib()
            check_destination(options.plot, "--plot")
        earlier = report.load(options.compare) if options.compare else None
        if options.json:
            check_destination(options.json, "--json")
        found = find_programs(options)
    except ValueError as error:
        message(f"suite_measure: {error}")
        return 2

    started = datetime.datetime.now().astimezone()
    clock = time.monotonic()
    machine = machines.describe_machine(suite_version())
    try:
        measurements, runs, warnings = measure(
            found, options, machines.expected_hand_offs(machine["hand_off_topology"]), progress, message)
    except KeyboardInterrupt:
        message("suite_measure: interrupted; nothing was saved")
        return 130
    finish()
    result = {
        "format": report.FORMAT,
        "format_version": report.FORMAT_VERSION,
        "started": started.isoformat(timespec="seconds"),
        "wall_seconds": round(time.monotonic() - clock, 3),
        "machine": machine,
        "settings": {"repeat": options.repeat,
                     "strides": [{"bytes": s, "cycles": cycles_for(s)} for s in options.strides]},
        "programs": found,
        "measurements": [report.summarise(m) for m in measurements],
        "warnings": warnings,
        "runs": runs,
    }
    stdout.write(report.render_table(result))
    if earlier is not None:
        stdout.write("\n" + report.render_comparison(result, earlier, options.compare))
    stdout.write(report.closing_line(result))
    try:
        if options.json:
            report.save(result, options.json)
        if options.plot:
            plot.draw(result, earlier, options.plot)
    except OSError as error:
        message(f"suite_measure: cannot write {error.filename}: {error.strerror}")
        return 2
    return 1 if report.has_failures(result) else 0


if __name__ == "__main__":
    sys.exit(main())
