"""The `show` verb: a saved run printed as `measure` printed it, with this tool's checks
of its configuration, its notes and its grid; saved again and drawn on a page when
asked, measuring nothing."""
import os

import programs
from commands.command_line import results_dir
from commands.files import cannot_save, check_files, keep_run, shown_name, write_picture_or_page
from report import check_report, compare, console, stability, table
from results import kept_runs, paths


def shown_text(result, comparison=None, labels=None):
    """What `measure` prints of a run: the table with its notes and grid, the checks,
    the `comparison` with an earlier run (labelled `labels`) and which checks judge
    the two otherwise, then the closing note and line."""
    lines = check_report.console_lines(result.verdicts)
    if comparison is not None:
        lines += ["", *compare.render_comparison(comparison, labels).splitlines()]
        lines += check_report.change_lines(comparison.runs, labels)
    lines += stability.closing_note(result)
    return table.render_table(result, programs.ALL) + "".join(line + "\n" for line in lines) + table.closing_line(result)


def show_saved(options, stdout, message, json_stream):
    try:
        written = [(option, path) for option, path in (("--json", options.json),
                                                       ("--html", options.html)) if path]
        path = kept_runs.resolve(options.file, results_dir(options))
        run, = check_files(written, [("the run to show", path)])
    except ValueError as error:
        message(f"suite_measure: {error}")
        return 2
    status = 0
    if options.json:
        try:
            keep_run(run, options.json, json_stream)
            message(f"Saved the run in {shown_name(options.json)}.")
        except OSError as error:
            message(f"suite_measure: {cannot_save(options.json, error)}; the file is as it was")
            status = 2
    if not console.show(stdout, shown_text(run), message):
        status = 2
    label = options.file if path == options.file else os.path.basename(path)
    if not write_picture_or_page([run], [paths.readable(label)], None, options, message):
        status = 2
    return status
