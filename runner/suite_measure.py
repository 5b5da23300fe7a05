#!/usr/bin/env python3
"""Measures this machine with the suite's programs and shows, saves, compares
and plots the result; `compare` shows saved runs side by side and `show` one saved
run, measuring nothing.

Each program is started directly, several times, and its output read by its
contract; what goes wrong is reported and the run goes on with the rest. Everything
that can be checked is checked before anything runs; the run is saved before it is
shown, and an interruption stops the running program and saves what was measured.
"""
import os
import sys

RUNNER_DIR = os.path.dirname(os.path.abspath(__file__))
# The tool's modules lie beside it, also where Python puts no script folder on the
# path (python3 -I).
if RUNNER_DIR not in sys.path:
    sys.path.insert(0, RUNNER_DIR)

try:
    import programs  # noqa: E402, F401
except (OSError, ValueError) as error:
    # A declaration of a program (SUITE_MORE_PROGRAMS's among them) that cannot be read.
    print(f"suite_measure: cannot read the programs' declarations: {error}", file=sys.stderr)
    sys.exit(2)
from commands import compare, history, measure, show  # noqa: E402
from commands.command_line import parse_arguments  # noqa: E402
from report import console  # noqa: E402
from results import paths  # noqa: E402
from running import processes  # noqa: E402


def main(argv=None, stdout=sys.stdout, stderr=sys.stderr):
    options = parse_arguments(argv)
    progress, message, end_progress = console.make_console(stderr,
                                                           getattr(options, "quiet", False))
    with processes.stopping_on_signals() as signals:
        try:
            if options.verb == "compare":
                return compare.compare_saved(options, stdout, message)
            if options.verb == "history":
                return history.show_history(options, stdout, message)
            if options.verb == "show":
                return show.show_saved(options, stderr if options.json == paths.STANDARD_OUTPUT
                                       else stdout, message, json_stream=stdout)
            # A run asked for on standard output has it to itself; the table goes beside
            # the progress.
            table_stream = stderr if options.json == paths.STANDARD_OUTPUT else stdout
            return measure.measure_and_report(options, signals, table_stream, progress, message,
                                              end_progress, json_stream=stdout)
        except processes.Interrupted as interruption:
            end_progress()
            message(f"suite_measure: interrupted by {interruption.name}")
            return interruption.exit_status()


if __name__ == "__main__":
    exit_status = main()
    processes.ending_quietly_after_the_end(
        lambda text: print(f"suite_measure: {text}", file=sys.stderr, flush=True))
    sys.exit(exit_status)
