"""What the tool shows: progress and messages on standard error, the tables on
standard output, each written so that a closed stream ends nothing else."""
import os
import sys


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
        except (OSError, ValueError):  # a reader gone, a terminal hung up, a closed file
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


def show(stdout, text, message):
    """Writes to standard output; whether that was done. A reader that has gone (`|
    head`) ends nothing else and is no failure: the run is saved before, and the
    picture is drawn after. Any other failure to write (a full disk, /dev/full) is
    said through `message`, since the table it lost is the command's result."""
    try:
        stdout.write(text)
        stdout.flush()
        return True
    except BrokenPipeError:
        written = True
    except OSError as error:
        message(f"suite_measure: cannot write standard output: {error.strerror or error}")
        written = False
    if stdout is sys.stdout:
        # So that the interpreter's last flush of what is buffered does not fail too.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stdout.fileno())
        os.close(devnull)
    return written
