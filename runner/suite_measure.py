#!/usr/bin/env python3
"""Measures this machine with the suite's programs and shows, saves, compares
and plots the result; `compare` shows saved runs side by side, measuring nothing.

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

import compare  # noqa: E402
import configuration  # noqa: E402
import console  # noqa: E402
import html_report  # noqa: E402
import loaded_latency  # noqa: E402
import machine as machines  # noqa: E402
import measuring  # noqa: E402
import paths  # noqa: E402
import plot  # noqa: E402
import processes  # noqa: E402
import programs  # noqa: E402
import report  # noqa: E402
import scaling  # noqa: E402
import stability  # noqa: E402
import storage  # noqa: E402
import working_set  # noqa: E402
from programs import BALLAST, CASCANE, PELLICOT, QUARNEL, TESSELOT, TORVANE  # noqa: E402

# Quarnel walks whole 32-bit words, from one word up to its whole 256 MiB region.
WORD_BYTES = 4
MIN_STRIDE, MAX_STRIDE = WORD_BYTES, 256 << 20

# A default round takes about 20 s, so a thousand rounds take most of a working day.
MAX_REPEAT = 1000

EXIT_STATUSES = ("0 when every measurement succeeded (for compare: when the runs were "
                 "shown), 1 when one failed or was flagged FAILED, 2 when the command line, "
                 "a file or a program is unusable (nothing is run then) or a file could not "
                 "be saved, 128 + the signal number when interrupted (130 for Ctrl-C, 143 for "
                 "SIGTERM, 129 for SIGHUP)")

VERBS = ("measure", "compare")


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


def default_programs(tool_dir=RUNNER_DIR):
    """Where the programs come from unless an option names them, as --help says it:
    beside the tool where the Windows archive put them, else this tree's build."""
    if os.path.isfile(os.path.join(tool_dir, programs.executable_name(TORVANE))):
        return "the programs beside this tool, else PATH"
    return f"this tree's {os.path.relpath(own_build_dirs()[0], SOURCE_DIR)}, else PATH"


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
    """The options of the verb named first; without one, of `measure`, so that the
    tool's options from before it had verbs still measure."""
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] not in (*VERBS, "-h", "--help"):
        argv.insert(0, "measure")
    parser = argparse.ArgumentParser(
        description="Measures memory bandwidth, core-to-core hand-off times and strided "
                    "memory latency with the suite's programs and prints a table; or "
                    "shows saved runs side by side.",
        epilog=f"Exit status: {EXIT_STATUSES}.")
    verbs = parser.add_subparsers(dest="verb", required=True, metavar="{measure,compare}")
    add_measure_options(verbs.add_parser(
        "measure", help="measure this machine; the verb taken when none is named",
        description="Measures this machine and prints a table.",
        epilog=f"Exit status: {EXIT_STATUSES}."))
    add_compare_options(verbs.add_parser(
        "compare", help="show saved runs side by side, measuring nothing",
        description="Shows runs saved with --json side by side: each run's median "
                    "(min..max), and the change of each against the first with its verdict.",
        epilog=f"Exit status: {EXIT_STATUSES}."))
    options = parser.parse_args(argv)
    if options.verb == "measure":
        if options.scaling_order and not options.scaling:
            parser.error("--scaling-order orders the processors of --scaling; give both")
        options.scaling_order = options.scaling_order or "spread"
        if options.traffic and not options.loaded:
            parser.error("--traffic sets the load of --loaded; give both")
        options.traffic = (options.traffic or "read") if options.loaded else None
    return options


def add_measure_options(parser):
    parser.add_argument("--repeat", metavar="N", type=repeat_count, default=3,
                        help=f"runs of each measurement, 1 to {MAX_REPEAT} (default 3)")
    parser.add_argument("--strides", metavar="LIST", type=parse_strides,
                        default=sorted(measuring.DEFAULT_STRIDES),
                        help="Quarnel strides, comma-separated, in bytes or with KiB/MiB, "
                             "multiples of 4 B from 4 B to 256 MiB "
                             "(default 64,256,4KiB,64KiB,1MiB,16MiB)")
    parser.add_argument("--json", metavar="FILE", type=file_name,
                        help="save every value and the summary as JSON; - writes it to "
                             "standard output and the table to standard error")
    parser.add_argument("--compare", metavar="OLD.json", type=file_name,
                        help="show the run beside an earlier one saved with --json")
    parser.add_argument("--scaling", action="store_true",
                        help="also run Torvane on 1, 2, 4, 8, ... and all the processors "
                             "this tool may run on, one worker on each (Linux)")
    parser.add_argument("--scaling-order", choices=scaling.ORDERS,
                        help="the processors that workers are added to: spread over "
                             "packages, L3 groups, cores, then SMT threads; or packed, one "
                             "L3 group filled before the next (default spread)")
    parser.add_argument("--matrix", action="store_true",
                        help="also run Tesselot once: the hand-off time between every pair "
                             "of logical processors, saved whole and summed up in the table")
    parser.add_argument("--loaded", action="store_true",
                        help="also run Ballast once per round: the latency of loads under "
                             "memory load, from full load to idle, its curve saved whole")
    parser.add_argument("--traffic", choices=loaded_latency.TRAFFICS,
                        help="the load of --loaded: read, write or copy (default read)")
    parser.add_argument("--plot", metavar="FILE.png", type=file_name,
                        help="draw latency against stride, the bandwidths, bandwidth against "
                             "workers, the hand-off times and the matrix's heatmap, beside "
                             "the --compare run's (needs matplotlib; the name's ending picks "
                             "a format it can write)")
    parser.add_argument("--html", metavar="FILE.html", type=file_name,
                        help="also write a report page: the machine, the table and every "
                             "picture in one file that fetches nothing (needs matplotlib)")
    parser.add_argument("--pages", choices=working_set.PAGE_KINDS, default="small",
                        help="the pages Cascane asks for (default small); the table and the "
                             "JSON say which it got")
    parser.add_argument("--quiet", action="store_true", help="show no progress")
    parser.add_argument("--build-dir", metavar="DIR", type=file_name,
                        help="run the programs of this build tree (default: "
                             f"{default_programs()})")
    for program in (TORVANE, PELLICOT, QUARNEL, CASCANE, TESSELOT, BALLAST):
        parser.add_argument(f"--{program.lower()}", metavar="PATH", type=file_name,
                            help=f"the {program} to run")


def add_compare_options(parser):
    parser.add_argument("files", nargs="+", metavar="RUN.json", type=file_name,
                        help="two or more runs saved with --json; the first is the baseline")
    parser.add_argument("--label", action="append", default=[], metavar="NAME",
                        help="the name of the next run, in the order of the files "
                             "(default: its file name); repeat for each")
    parser.add_argument("--plot", metavar="FILE.png", type=file_name,
                        help="draw every run in the same panels (needs matplotlib)")
    parser.add_argument("--html", metavar="FILE.html", type=file_name,
                        help="also write a report page of the runs, with their table and "
                             "pictures, that fetches nothing (needs matplotlib)")


def find_programs(options):
    """{program: path} of the programs the run needs; raises ValueError naming every
    one that is missing."""
    found, missing = {}, []
    for program in ((TORVANE, PELLICOT, QUARNEL, CASCANE) + ((TESSELOT,) if options.matrix else ())
                    + ((BALLAST,) if options.loaded else ())):
        path, where = programs.find_program(program, getattr(options, program.lower()),
                                            options.build_dir, own_build_dirs())
        if path:
            found[program] = path
        else:
            missing.append(f"{program}: {where}")
    if missing:
        raise ValueError("cannot find the programs to run:\n  " + "\n  ".join(missing))
    return found


# The files drawn from a run, which may replace no file the command reads or writes.
DRAWN = {"--plot", "--html"}


def check_picture(path):
    plot.require_matplotlib()
    plot.picture_format(path)
    paths.check_destination(path, "--plot")


def check_files(written, read):
    """The runs read, each checked whole, once every destination is known to be one
    that can be saved and no picture or page would be written over a file the command
    reads or writes. `written` and `read` are (option, path) pairs. A run saved over
    the one it is compared with replaces it, which is what naming both asks for."""
    for option, path in written:
        if option == "--plot":
            check_picture(path)
        elif option == "--html":
            html_report.check_page(path)
        elif path != paths.STANDARD_OUTPUT:
            paths.check_destination(path, option)
    named = [(option, path) for option, path in written + read if path != paths.STANDARD_OUTPUT]
    paths.check_apart([(first, second) if first[0] in DRAWN else (second, first)
                       for index, first in enumerate(named) for second in named[index + 1:]
                       if DRAWN & {first[0], second[0]}])
    return [storage.load_run(path) for _, path in read]


def check_before_measuring(options):
    """(the earlier run or None, {program: path}, the scaling sweep); raises ValueError
    for anything that would fail only after the measuring."""
    if options.scaling and (reason := scaling.unavailable_reason()):
        raise ValueError(reason)
    if options.matrix and hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) < 2:
        raise ValueError("--matrix measures pairs of processors, and this tool may run on "
                         "one processor only (its affinity)")
    written = [(option, path) for option, path in (("--json", options.json),
                                                   ("--plot", options.plot),
                                                   ("--html", options.html)) if path]
    earlier = check_files(written, [("--compare", options.compare)] if options.compare else [])
    found = find_programs(options)
    sweep = scaling.sweep(options.scaling_order) if options.scaling else []
    return (earlier or [None])[0], found, sweep


def main(argv=None, stdout=sys.stdout, stderr=sys.stderr):
    options = parse_arguments(argv)
    progress, message, end_progress = console.make_console(stderr,
                                                           getattr(options, "quiet", False))
    with processes.stopping_on_signals() as signals:
        try:
            if options.verb == "compare":
                return compare_saved(options, stdout, message)
            # A run asked for on standard output has it to itself; the table goes beside
            # the progress.
            table_stream = stderr if options.json == paths.STANDARD_OUTPUT else stdout
            return measure_and_report(options, signals, table_stream, progress, message,
                                      end_progress, json_stream=stdout)
        except processes.Interrupted as interruption:
            end_progress()
            message(f"suite_measure: interrupted by {interruption.name}")
            return interruption.exit_status()


def measure_and_report(options, signals, stdout, progress, message, end_progress, json_stream):
    try:
        earlier, found, sweep = check_before_measuring(options)
    except ValueError as error:
        message(f"suite_measure: {error}")
        return 2

    started = datetime.datetime.now().astimezone()
    clock = time.monotonic()
    load_at_start = stability.load_average()
    machine = {**machines.describe_machine(suite_version()),
               **configuration.describe_configuration(found)}
    curves = working_set.new_section(options.pages, working_set.machine_cache_sizes())
    loaded_curves = []
    measurements, runs, warnings, interrupted_by, matrix_record = measuring.measure(
        found, options.strides, options.repeat,
        machines.expected_hand_offs(machine["hand_off_topology"]), progress, message, sweep,
        options.matrix, machine.get("processor_id"), curves, options.traffic, loaded_curves)
    end_progress()
    result = {
        "format": storage.FORMAT,
        "format_version": storage.FORMAT_VERSION,
        "started": started.isoformat(timespec="seconds"),
        "wall_seconds": round(time.monotonic() - clock, 3),
        "interrupted": interrupted_by is not None,
        # Other work on the machine spreads the figures; the end's also counts this run's.
        "load_average": {"start": load_at_start, "end": stability.load_average()},
        "machine": machine,
        "settings": {"repeat": options.repeat,
                     "strides": [{"bytes": stride, "cycles": measuring.cycles_for(stride)}
                                 for stride in options.strides],
                     "pages": options.pages,
                     **({"scaling_order": options.scaling_order} if options.scaling else {}),
                     **({"traffic": options.traffic} if options.loaded else {})},
        "programs": found,
        "measurements": [report.summarise(m, options.repeat) for m in measurements],
        "warnings": warnings,
        "runs": runs,
        **({"matrix": matrix_record} if matrix_record else {}),
        "working_set": curves,
        **({"loaded_latency": loaded_curves} if options.loaded else {}),
    }
    if interrupted_by is not None:
        return end_interrupted(result, options, sweep, signals,
                               processes.Interrupted(interrupted_by), message, json_stream)

    status = 1 if report.has_failures(result) else 0
    saved = False
    try:
        if options.json:
            try:
                with processes.held(signals):
                    keep_run(result, options.json, json_stream)
                    saved = True
                message(f"Saved the run in {shown_name(options.json)}.")
            except OSError as error:
                message(f"suite_measure: {cannot_save(options.json, error)}; the file is as it was")
                status = 2
        runs, labels = [result], ["this run"]
        text = report.render_table(result)
        if earlier is not None:
            runs, labels = [earlier, result], [options.compare, "this run"]
            text += "\n" + compare.render_comparison(runs, labels)
        closing = "".join(line + "\n" for line in stability.closing_note(result))
        console.show(stdout, text + closing + report.closing_line(result))
        if not write_picture_or_page(runs, labels, options, message):
            status = 2
    except processes.Interrupted as interruption:
        kept = f"; the run is saved in {shown_name(options.json)}" if saved else ""
        message(f"suite_measure: interrupted by {interruption.name}{kept}")
        return interruption.exit_status()
    return status


def write_picture_or_page(runs, labels, options, message):
    """Whether the --plot picture and the --html page asked for were saved; says
    where each is, or why it is not."""
    written = True
    for path, write, done in ((options.plot, plot.draw, "Drew the picture in"),
                              (options.html, html_report.write_page, "Wrote the report page")):
        if not path:
            continue
        try:
            write(runs, labels, path)
        except OSError as error:
            message(f"suite_measure: {cannot_save(path, error)}; the file is as it was")
            written = False
            continue
        message(f"{done} {path}.")
    return written


def shown_name(path):
    return "standard output" if path == paths.STANDARD_OUTPUT else path


def cannot_save(path, error):
    return f"cannot save {path}: {error.strerror or error}"


def compare_saved(options, stdout, message):
    """The `compare` verb: saved runs only, nothing measured."""
    try:
        if len(options.files) < 2:
            raise ValueError("compare needs two or more saved runs")
        if len(options.label) > len(options.files):
            raise ValueError(f"{len(options.label)} labels for {len(options.files)} runs")
        runs = check_files([(option, path) for option, path in (("--plot", options.plot),
                                                                ("--html", options.html)) if path],
                           [("the run to compare", path) for path in options.files])
    except ValueError as error:
        message(f"suite_measure: {error}")
        return 2
    labels = options.label + options.files[len(options.label):]
    console.show(stdout, compare.render_comparison(runs, labels))
    return 0 if write_picture_or_page(runs, labels, options, message) else 2


def keep_run(result, destination, json_stream):
    """Saves the run in a file, or writes it to standard output for `-`."""
    if destination == paths.STANDARD_OUTPUT:
        json_stream.write(storage.run_text(result))
        json_stream.flush()
    else:
        storage.save_run(result, destination)


def end_interrupted(result, options, sweep, signals, interruption, message, json_stream):
    """Saves what was measured before the interruption, marked so, and says where."""
    planned = measuring.planned_runs(options.strides, options.repeat, sweep, options.matrix,
                                     options.traffic)
    done = f"interrupted by {interruption.name} after {len(result['runs'])} of {planned} " \
           f"program runs"
    if not result["runs"] and "matrix" not in result:
        kept = "; nothing was measured" + (f", {options.json} is as it was" if options.json else "")
    elif not options.json:
        kept = "; nothing was saved (--json FILE keeps what was measured)"
    else:
        try:
            with processes.held(signals):
                keep_run(result, options.json, json_stream)
            kept = f"; what was measured is saved in {shown_name(options.json)}, marked as interrupted"
        except OSError as error:
            kept = f"; {cannot_save(options.json, error)}"
    message(f"suite_measure: {done}{kept}")
    return interruption.exit_status()


if __name__ == "__main__":
    exit_status = main()
    processes.ending_quietly_after_the_end(
        lambda text: print(f"suite_measure: {text}", file=sys.stderr, flush=True))
    sys.exit(exit_status)
