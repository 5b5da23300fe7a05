"""The `compare` verb: runs saved with --json side by side, measuring nothing."""
import os

from commands.command_line import results_dir
from commands.files import cannot_save, check_files, write_picture_or_page
from report import check_report, compare, console
from results import kept_runs, paths, regression_gate, storage


def compare_saved(options, stdout, message):
    """The `compare` verb: saved runs only, nothing measured."""
    try:
        if len(options.files) < 2:
            raise ValueError("compare needs two or more saved runs")
        if options.json == paths.STANDARD_OUTPUT:
            raise ValueError("compare --json needs a file name: the table is on standard output")
        if len(options.label) > len(options.files):
            raise ValueError(f"{len(options.label)} labels for {len(options.files)} runs")
        files = [kept_runs.resolve(name, results_dir(options)) for name in options.files]
        runs = check_files([(option, path) for option, path in (("--plot", options.plot),
                                                                ("--html", options.html),
                                                                ("--json", options.json)) if path],
                           [("the run to compare", path) for path in files])
    except ValueError as error:
        message(f"suite_measure: {error}")
        return 2
    named = [name if name == path else os.path.basename(path)
             for name, path in zip(options.files, files)]
    labels = [paths.readable(label) for label in options.label + named[len(options.label):]]
    comparison = compare.compare_runs(runs)
    text, status = compare.render_comparison(comparison, labels), 0
    text += "".join(line + "\n" for line in check_report.change_lines(runs, labels))
    if options.fail_if_worse is not None:
        status, lines = regression_gate.gate(runs, labels, options.fail_if_worse)
        text += "\n" + "".join(line + "\n" for line in lines)
    if options.json and not keep_comparison(comparison, labels, options.json, message):
        status = 2
    if not console.show(stdout, text, message):
        status = 2
    return status if write_picture_or_page(runs, labels, comparison, options, message) else 2


def keep_comparison(comparison, labels, path, message):
    """Whether the comparison's record was saved in `path`; says where, or why not."""
    try:
        storage.save_record(compare.comparison_record(comparison, labels), path)
    except OSError as error:
        message(f"suite_measure: {cannot_save(path, error)}; the file is as it was")
        return False
    message(f"Saved the comparison in {path}.")
    return True
