"""The files a command reads and writes: each checked before anything runs, the run
kept in its file or on standard output, the picture and the page written last."""
import checks
import programs
from report import page, picture
from results import paths, storage
from results.result import with_fields

# The files drawn from a run, which may replace no file the command reads or writes.
DRAWN = {"--plot", "--html"}


def check_picture(path):
    picture.require_matplotlib()
    picture.picture_format(path)
    paths.check_destination(path, "--plot")


def check_files(written, read):
    """The runs read, each checked whole and judged by this tool's checks (its
    "verdicts", whatever the file holds), once every destination is known to be one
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
    runs = [storage.load_run(path, programs.ALL) for _, path in read]
    return [with_fields(run, verdicts=checks.judge(run)) for run in runs]


def write_picture_or_page(runs, labels, comparison, options, message):
    """Whether the --plot picture and the --html page asked for were saved; says
    where each is, or why it is not. `comparison` is that of the runs, None for one."""
    written = True
    for path, write, done in (
            (options.plot, lambda path: picture.draw(runs, labels, path, programs.PICTURE),
             "Drew the picture in"),
            (options.html, lambda path: page.write_page(runs, labels, path, programs.ALL,
                                                        programs.PICTURE, comparison),
             "Wrote the report page")):
        if not path:
            continue
        try:
            write(path)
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


def keep_run(result, destination, json_stream):
    """Saves the run in a file, or writes it to standard output for `-`."""
    if destination == paths.STANDARD_OUTPUT:
        json_stream.write(storage.run_text(result))
        json_stream.flush()
    else:
        storage.save_run(result, destination)
