"""The tool's command line: its verbs and their options, with the defaults --help
names, and the suite's version the run records."""
import argparse
import os
import re
import sys

import programs
from programs import finding
from results import kept_runs, settling

# The folder of the tool's own script, and the tree it belongs to.
RUNNER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(RUNNER_DIR)

MAX_REPEAT = settling.MOST_RUNS

EXIT_STATUSES = ("0 when every measurement succeeded (for compare: when the runs were "
                 "shown), 1 when one failed or was flagged FAILED (for compare --fail-if-worse: "
                 "when a row is worse beyond the limit), 2 when the command line, a file or a program is unusable (nothing is run then) or a file or the "
                 "table could not be saved or written, 128 + the signal number when interrupted (130 for Ctrl-C, 143 for "
                 "SIGTERM, 129 for SIGHUP)")

VERBS = ("measure", "compare", "show", "history")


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
                    "shows saved runs side by side, or one saved run.",
        epilog=f"Exit status: {EXIT_STATUSES}.")
    verbs = parser.add_subparsers(dest="verb", required=True, metavar="{" + ",".join(VERBS) + "}")
    add_measure_options(verbs.add_parser(
        "measure", help="measure this machine; the verb taken when none is named",
        description="Measures this machine and prints a table.",
        epilog=f"Exit status: {EXIT_STATUSES}."))
    add_compare_options(verbs.add_parser(
        "compare", help="show saved runs side by side, measuring nothing",
        description="Shows runs saved with --json side by side: each run's median "
                    "(min..max), and the change of each against the first with its verdict.",
        epilog=f"Exit status: {EXIT_STATUSES}."))
    add_history_options(verbs.add_parser(
        "history", help="list the runs kept in the results folder",
        description="Lists the runs kept in the results folder, oldest first: when, which "
                    "host, the key rows' medians and what in the record changed from that "
                    "host's run before.",
        epilog="Exit status: 0 when the runs were listed, 2 when the command line or the "
               "folder is unusable or the picture could not be saved."))
    add_show_options(verbs.add_parser(
        "show", help="show a saved run as measure showed it, with this tool's checks",
        description="Prints a run saved with --json as measure printed it, with this "
                    "tool's checks of its configuration, its notes and its grid; a run "
                    "saved by an older tool shows unknown where its record lacks a field.",
        epilog="Exit status: 0 when the run was shown, 2 when the command line or a file "
               "is unusable or a file could not be saved."))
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
    add_results_folder_option(parser)
    parser.add_argument("--no-save", action="store_true",
                        help="keep nothing of the run in the results folder")
    earlier = parser.add_mutually_exclusive_group()
    earlier.add_argument("--compare", metavar="OLD.json", type=file_name,
                         help="show the run beside this earlier one (default: the previous "
                              "run of this machine in the results folder)")
    earlier.add_argument("--no-compare", action="store_true",
                         help="show the run beside no earlier one")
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


def default_results_dir(tool_dir=RUNNER_DIR):
    """results/ beside build/ in the tree, or beside the tool in the Windows archive."""
    if os.path.isfile(os.path.join(tool_dir, "VERSION")):
        return os.path.join(tool_dir, kept_runs.FOLDER_NAME)
    return os.path.join(os.path.dirname(tool_dir), kept_runs.FOLDER_NAME)


def add_results_folder_option(parser):
    parser.add_argument("--results-dir", metavar="DIR", type=file_name,
                        help=f"the folder of the saved runs (default: "
                             f"${kept_runs.ENVIRONMENT_VARIABLE}, else "
                             f"{os.path.relpath(default_results_dir(), SOURCE_DIR)} in this tree)")


def results_dir(options):
    return kept_runs.results_folder(options.results_dir, os.environ, default_results_dir())


RUN_NAMES = (f"a file, or {kept_runs.LATEST}, {kept_runs.PREVIOUS} (the run before the latest) "
             f"or a HOST (its latest run) in the results folder")


def add_compare_options(parser):
    parser.add_argument("files", nargs="+", metavar="RUN.json", type=file_name,
                        help=f"two or more saved runs, each {RUN_NAMES}; the first is the "
                             f"baseline")
    add_results_folder_option(parser)
    parser.add_argument("--label", action="append", default=[], metavar="NAME",
                        help="the name of the next run, in the order of the files "
                             "(default: its file name); repeat for each")
    parser.add_argument("--plot", metavar="FILE.png", type=file_name,
                        help="draw every run in the same panels (needs matplotlib)")
    add_written_files_options(
        parser, json_help="also save the comparison as JSON: every row's changes, and the "
                          "outliers among five or more runs",
        html_help="also write a report page of the runs, with their table and pictures, that "
                  "fetches nothing (needs matplotlib)")
    parser.add_argument("--fail-if-worse", metavar="PCT", type=percentage,
                        help="exit 1 when a row of a later run is worse than the first by more "
                             "than PCT per cent with confidence: the whole 95%% interval of its "
                             "shift beyond PCT, corrected by Holm's method over the rows")


def add_show_options(parser):
    parser.add_argument("file", metavar="RUN.json", type=file_name, help=f"a saved run: {RUN_NAMES}")
    add_results_folder_option(parser)
    add_written_files_options(
        parser, json_help="save the run again with this tool's checks; - writes it to "
                          "standard output and the table to standard error",
        html_help="also write the run's report page, that fetches nothing (needs matplotlib)")
    parser.set_defaults(plot=None)


def add_written_files_options(parser, json_help, html_help):
    """--json and --html of the verbs that read saved runs, each verb with its own help."""
    parser.add_argument("--json", metavar="FILE", type=file_name, help=json_help)
    parser.add_argument("--html", metavar="FILE.html", type=file_name, help=html_help)


def percentage(text):
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not 0 <= value <= 1000:
        raise argparse.ArgumentTypeError(f"{text!r} is no percentage from 0 to 1000")
    return value


def add_history_options(parser):
    parser.add_argument("host", nargs="?", metavar="HOST", help="that host's runs only")
    add_results_folder_option(parser)
    parser.add_argument("--row", metavar="KEY",
                        help="also list this row of every run (a key of the saved runs, such "
                             "as read_bandwidth), median (min..max)")
    parser.add_argument("--plot", metavar="FILE.png", type=file_name,
                        help="draw the --row over time, each run's range as a bar (needs "
                             "matplotlib)")
