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

import programs  # noqa: E402
from machine import configuration  # noqa: E402
from machine import description as machines  # noqa: E402
from programs import finding  # noqa: E402
from report import compare, console, page, picture, table  # noqa: E402
from results import measurements as results, paths, regression_gate, settling, stability, storage  # noqa: E402
from running import measuring, processes  # noqa: E402

# A default round takes about 20 s, so a thousand rounds take most of a working day.
MAX_REPEAT = 1000

EXIT_STATUSES = ("0 when every measurement succeeded (for compare: when the runs were "
                 "shown), 1 when one failed or was flagged FAILED (for compare --fail-if-worse: when "
                 "a row is worse beyond the limit), 2 when the command line, "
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
    if os.path.isfile(os.path.join(tool_dir, finding.executable_name(programs.ALL[0].name))):
        return "the programs beside this tool, else PATH"
    return f"this tree's {os.path.relpath(own_build_dirs()[0], SOURCE_DIR)}, else PATH"


def repeat_count(text):
    try:
        return settling.repeat_setting(text, MAX_REPEAT)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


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
        # The bound is the count everything planned by a count reads; whether to stop
        # before it is the plan's own.
        options.repeat_until_settled = isinstance(options.repeat, settling.Until)
        if options.repeat_until_settled:
            options.repeat = options.repeat.most
        for program in programs.ALL:
            program.settle_options(options, parser.error)
    return options


def add_measure_options(parser):
    parser.add_argument("--repeat", metavar="N|auto[:N]", type=repeat_count, default=3,
                        help=f"runs of each measurement, 1 to {MAX_REPEAT} (default 3); auto "
                             f"repeats each program until the median of every row it gives "
                             f"is known within {settling.SETTLED_WITHIN * 100:.0f} %% (a 95 %% interval), "
                             f"at least {settling.FEWEST_FOR_AN_INTERVAL} and at most "
                             f"{settling.DEFAULT_MOST_RUNS} times, auto:N at most N times")
    parser.add_argument("--json", metavar="FILE", type=file_name,
                        help="save every value and the summary as JSON; - writes it to "
                             "standard output and the table to standard error")
    parser.add_argument("--compare", metavar="OLD.json", type=file_name,
                        help="show the run beside an earlier one saved with --json")
    parser.add_argument("--plot", metavar="FILE.png", type=file_name,
                        help="draw latency against stride, the bandwidths, bandwidth against "
                             "workers, the hand-off times and the heatmaps of the matrices, beside "
                             "the --compare run's (needs matplotlib; the name's ending picks "
                             "a format it can write)")
    parser.add_argument("--html", metavar="FILE.html", type=file_name,
                        help="also write a report page: the machine, the table and every "
                             "picture in one file that fetches nothing (needs matplotlib)")
    parser.add_argument("--quiet", action="store_true", help="show no progress")
    parser.add_argument("--build-dir", metavar="DIR", type=file_name,
                        help="run the programs of this build tree (default: "
                             f"{default_programs()})")
    for program in programs.ALL:
        program.add_options(parser)
    for name in programs.names():
        parser.add_argument(f"--{name.lower()}", metavar="PATH", type=file_name,
                            help=f"the {name} to run")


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
    parser.add_argument("--json", metavar="FILE", type=file_name,
                        help="also save the comparison as JSON: every row's changes, "
                             "the outliers among five or more runs")
    parser.add_argument("--fail-if-worse", metavar="PCT", type=percentage,
                        help="exit 1 when a row of a later run is worse than the first by more "
                             "than PCT per cent with confidence: the whole 95%% interval of its "
                             "shift beyond PCT, corrected by Holm's method over the rows")


def percentage(text):
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not 0 <= value <= 1000:
        raise argparse.ArgumentTypeError(f"{text!r} is no percentage from 0 to 1000")
    return value


def find_programs(options, wanted):
    """{name: path} of the programs the run needs; raises ValueError naming every one
    that is missing."""
    found, missing = {}, []
    by_name = {}
    for program in wanted:
        by_name.setdefault(program.name, program)
    for program in by_name.values():
        path, where = finding.find_program(program, getattr(options, program.name.lower()),
                                           options.build_dir, own_build_dirs())
        if path:
            found[program.name] = path
        else:
            missing.append(f"{program.name}: {where}")
    if missing:
        raise ValueError("cannot find the programs to run:\n  " + "\n  ".join(missing))
    return found


# The files drawn from a run, which may replace no file the command reads or writes.
DRAWN = {"--plot", "--html"}


def check_picture(path):
    picture.require_matplotlib()
    picture.picture_format(path)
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
            page.check_page(path)
        elif path != paths.STANDARD_OUTPUT:
            paths.check_destination(path, option)
    named = [(option, path) for option, path in written + read if path != paths.STANDARD_OUTPUT]
    paths.check_apart([(first, second) if first[0] in DRAWN else (second, first)
                       for index, first in enumerate(named) for second in named[index + 1:]
                       if DRAWN & {first[0], second[0]}])
    return [storage.load_run(path) for _, path in read]


def check_before_measuring(options):
    """(the earlier run or None, the programs wanted, {name: path}); raises ValueError
    for anything that would fail only after the measuring."""
    wanted = [program for program in programs.ALL if program.is_wanted(options)]
    for program in wanted:
        program.check(options)
    written = [(option, path) for option, path in (("--json", options.json),
                                                   ("--plot", options.plot),
                                                   ("--html", options.html)) if path]
    earlier = check_files(written, [("--compare", options.compare)] if options.compare else [])
    found = find_programs(options, wanted)
    return (earlier or [None])[0], wanted, found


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
        earlier, wanted, found = check_before_measuring(options)
    except ValueError as error:
        message(f"suite_measure: {error}")
        return 2

    started = datetime.datetime.now().astimezone()
    clock = time.monotonic()
    load_at_start = stability.load_average()
    machine = {**machines.describe_machine(suite_version()),
               **configuration.describe_configuration(found)}
    plan = measuring.make_plan(options, machine, wanted)
    busy_before, busy_notes = measuring.look_before(plan, progress)
    measurements, runs, warnings, interrupted_by, kept_part = measuring.measure(
        plan, found, progress, message)
    end_progress()
    settings, sections = {"repeat": options.repeat}, {}
    if options.repeat_until_settled:
        settings["repeat_until_settled"] = True
    for program, state in plan.parts:
        settings.update(program.settings(options))
        if program.section and (section := program.saved_section(state)) is not None:
            sections[program.section] = section
    result = {
        "format": storage.FORMAT,
        "format_version": storage.FORMAT_VERSION,
        "started": started.isoformat(timespec="seconds"),
        "wall_seconds": round(time.monotonic() - clock, 3),
        "interrupted": interrupted_by is not None,
        # Other work on the machine spreads the figures; the end's also counts this run's.
        "load_average": {"start": load_at_start, "end": stability.load_average()},
        "machine": machine,
        # Other work on the processors the programs pin to, just before they ran.
        "busy_before_measuring": busy_before,
        "settings": settings,
        "programs": found,
        "measurements": [results.summarise(m, options.repeat) for m in measurements],
        "warnings": busy_notes + warnings,
        "runs": runs,
        **sections,
    }
    if earlier is not None:
        result["comparison"] = compare.comparison_record([earlier, result], [options.compare, "this run"])
    if interrupted_by is not None:
        return end_interrupted(result, options, plan.planned_runs(), kept_part, signals,
                               processes.Interrupted(interrupted_by), message, json_stream)

    status = 1 if results.has_failures(result) else 0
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
        text = table.render_table(result)
        if earlier is not None:
            runs, labels = [earlier, result], [paths.readable(options.compare), "this run"]
            text += "\n" + compare.render_comparison(runs, labels)
        closing = "".join(line + "\n" for line in stability.closing_note(result))
        console.show(stdout, text + closing + table.closing_line(result))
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
    for path, write, done in ((options.plot, picture.draw, "Drew the picture in"),
                              (options.html, page.write_page, "Wrote the report page")):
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
        if options.json == paths.STANDARD_OUTPUT:
            raise ValueError("compare --json needs a file name: the table is on standard output")
        if len(options.label) > len(options.files):
            raise ValueError(f"{len(options.label)} labels for {len(options.files)} runs")
        runs = check_files([(option, path) for option, path in (("--plot", options.plot),
                                                                ("--html", options.html),
                                                                ("--json", options.json)) if path],
                           [("the run to compare", path) for path in options.files])
    except ValueError as error:
        message(f"suite_measure: {error}")
        return 2
    labels = [paths.readable(label) for label in options.label + options.files[len(options.label):]]
    text, status = compare.render_comparison(runs, labels), 0
    if options.fail_if_worse is not None:
        status, lines = regression_gate.gate(runs, labels, options.fail_if_worse)
        text += "\n" + "".join(line + "\n" for line in lines)
    if options.json and not keep_comparison(runs, labels, options.json, message):
        status = 2
    console.show(stdout, text)
    return status if write_picture_or_page(runs, labels, options, message) else 2


def keep_comparison(runs, labels, path, message):
    """Whether the comparison's record was saved in `path`; says where, or why not."""
    try:
        storage.save_record(compare.comparison_record(runs, labels), path)
    except OSError as error:
        message(f"suite_measure: {cannot_save(path, error)}; the file is as it was")
        return False
    message(f"Saved the comparison in {path}.")
    return True


def keep_run(result, destination, json_stream):
    """Saves the run in a file, or writes it to standard output for `-`."""
    if destination == paths.STANDARD_OUTPUT:
        json_stream.write(storage.run_text(result))
        json_stream.flush()
    else:
        storage.save_run(result, destination)


def end_interrupted(result, options, planned, kept_part, signals, interruption, message,
                    json_stream):
    """Saves what was measured before the interruption, marked so, and says where;
    `kept_part` is whether a program kept part of the run that was stopped."""
    done = f"interrupted by {interruption.name} after {len(result['runs'])} of {planned} " \
           f"program runs"
    if not result["runs"] and not kept_part:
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
