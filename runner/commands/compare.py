"""The `compare` verb: runs saved with --json side by side, measuring nothing."""
from commands.files import check_files, write_picture_or_page
from report import compare, console
from results import paths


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
    labels = [paths.readable(label) for label in options.label + options.files[len(options.label):]]
    console.show(stdout, compare.render_comparison(runs, labels))
    return 0 if write_picture_or_page(runs, labels, options, message) else 2
