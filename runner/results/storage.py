"""The saved file of a run: its format, its checked reading and its safe writing.

A file is never rewritten in place: the new content goes to a temporary file in the
same folder, reaches the disk, and is then renamed over the old one, so a full disk, a
signal or a crash leaves the old file or the new one, whole.
"""
import contextlib
import json
import math
import os
import re
import stat
import tempfile

from results import paths
from results.checking import is_number
from results.measurements import Measurement
from results.repeats import Repeat
from results.result import Result
from results.saved_checks import check_run

FORMAT = "memory-interconnect-suite measurement"
FORMAT_VERSION = 1


def replace_file(path, write):
    """Calls write(binary file) on a temporary file beside `path`, brings it to the
    disk and renames it over `path`. On any failure `path` is as it was."""
    absolute = os.path.realpath(path)
    folder = os.path.dirname(absolute)
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(absolute)}.",
                                             suffix=".partial")
    try:
        with os.fdopen(descriptor, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, mode_for(absolute))
        os.replace(temporary, absolute)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    sync_folder(folder)


def mode_for(path):
    """An existing file keeps its permissions; a new one gets what open() would give."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        return new_file_mode()


def new_file_mode():
    """What open() gives a new file."""
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def sync_folder(folder):
    """Makes the rename itself last through a power cut, where the system allows."""
    if not hasattr(os, "O_DIRECTORY"):
        return
    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def run_text(result):
    """The run as the saved file's text. A number no JSON holds (an infinite figure
    made of a finite run) is written as null, so that saving never loses a run to it."""
    if isinstance(result, Result):
        result = result.to_json()
    try:
        return json.dumps(result, indent=2, allow_nan=False, default=saved_form) + "\n"
    except ValueError:
        return json.dumps(finite_only(result), indent=2, allow_nan=False) + "\n"


def saved_form(record):
    """The saved file's object of a record the tool keeps as one of its own."""
    if isinstance(record, (Measurement, Repeat)):
        return record.to_json()
    raise TypeError(f"{record!r} has no form in a saved file")


def finite_only(value):
    """A copy of a value read or made by the tool, each infinite or NaN number None."""
    if isinstance(value, (Measurement, Repeat)):
        value = value.to_json()
    if isinstance(value, dict):
        return {key: finite_only(member) for key, member in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite_only(member) for member in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def save_run(result, path):
    """Saves the run, a Result or its saved object, in `path`."""
    save_record(result, path)


def save_record(record, path):
    text = run_text(record)
    replace_file(path, lambda file: file.write(text.encode("utf-8")))


# Reading: the whole file is checked before anything is measured, every field that
# the comparison and the plot use, so that a run is never lost to a bad earlier file.

def load_run(path, programs):
    """The Result of a saved run, checked whole, also by each of `programs` (the records of the
    suite's programs) for its settings, rows and part; raises ValueError naming the
    file and what in it is wrong."""
    content = paths.read_input(path)
    try:
        text = content.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"{path} is not UTF-8 text (byte {error.start} is {content[error.start]:#04x}), "
                         f"so not a measurement saved by this tool") from None
    del content
    try:
        run = parse_bounded(text)
    except TooManyValues as error:
        raise ValueError(f"{path} {error}") from None
    except (ValueError, RecursionError) as error:
        raise ValueError(f"{path} is not JSON: {error}") from None
    del text
    try:
        settle_scalars(run)
    except ValueError as error:
        raise ValueError(f"{path} is not a whole saved run: {error}") from None
    if not isinstance(run, dict) or run.get("format") != FORMAT:
        raise ValueError(f"{path} is not a measurement saved by this tool")
    version = run.get("format_version")
    if type(version) is not int or version != FORMAT_VERSION:
        raise ValueError(f"{path} has format version {json.dumps(version)}; this tool reads "
                         f"format version {FORMAT_VERSION} only")
    try:
        check_run(run, programs)
    except ValueError as error:
        raise ValueError(f"{path} is not a whole saved run: {error}") from None
    return Result.from_json(run, {program.section for program in programs if program.section})


def refuse_constant(name):
    raise ValueError(f"{name} is no number JSON knows")


# Reading takes up to about 30 times a file's size where it is all small values (`[]`
# is 2 bytes and 64 in memory), so a file within the read limit could take 8 GB. The
# values a run holds are bounded too: the largest run this tool saves (a matrix of 256
# processors and a thousand rounds of every program) holds about 2 million, and a file
# within both bounds took at most 570 MB to read, its text included, whatever it held.
MAX_VALUES = 4_000_000


class TooManyValues(ValueError):
    pass


class OutOfBounds:
    """A number read beyond LARGEST_NUMBER, named where it lies before anything uses it."""
    def __init__(self, text):
        self.text = text if len(text) <= 24 else f"{text[:12]}... ({len(text)} characters)"


def parse_bounded(text):
    """The JSON value of `text`, its numbers beyond LARGEST_NUMBER read as OutOfBounds;
    raises TooManyValues, before it takes their memory, for more than MAX_VALUES
    strings, numbers, lists and objects."""
    # A quote or a bracket inside a string counts too: more, never fewer, than there are.
    counted = [text.count('"') // 2 + text.count("[") + text.count("{")]

    def refuse_beyond_the_bound():
        raise TooManyValues(f"holds more than {MAX_VALUES:,} values, more than any run this "
                            f"tool saves; it is not read, lest it exhaust the memory")

    if counted[0] > MAX_VALUES:
        refuse_beyond_the_bound()

    def number(text, convert):
        counted[0] += 1
        if counted[0] > MAX_VALUES:
            refuse_beyond_the_bound()
        value = convert(text) if len(text) <= 40 else math.inf
        return value if is_number(value) else OutOfBounds(text)

    return json.loads(text, parse_constant=refuse_constant,
                      parse_int=lambda digits: number(digits, int),
                      parse_float=lambda digits: number(digits, float))


LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def escaped(text):
    """The text with each lone surrogate (which JSON's \\ud800 makes and no UTF-8 page
    or picture can hold) written as its escape."""
    if text.isascii() or not LONE_SURROGATE.search(text):
        return text
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def settle_scalars(value):
    """Escapes every lone surrogate in the strings of a value read, and raises
    ValueError naming the first number out of bounds; without recursion, so that any
    nesting the reading took is walked."""
    if isinstance(value, OutOfBounds):
        raise ValueError(f"the file is the number {value.text}, beyond any figure")
    stack = [(value, ())]
    while stack:
        container, where = stack.pop()
        if isinstance(container, dict):
            if any(escaped(key) is not key for key in container):
                settled = {escaped(key): member for key, member in container.items()}
                container.clear()
                container.update(settled)
            members = container.items()
        elif isinstance(container, list):
            members = enumerate(container)
        else:
            continue
        for key, member in members:
            if type(member) is str:
                if (settled := escaped(member)) is not member:
                    container[key] = settled
            elif isinstance(member, OutOfBounds):
                raise ValueError(f"{field_name(where + (key,))} is {member.text}, beyond "
                                 f"2^63 - 1 either way, which no figure of a machine reaches")
            elif isinstance(member, (dict, list)):
                stack.append((member, where + (key,)))


def field_name(where):
    """machine.memory_modules[0].size_bytes"""
    name = ""
    for part in where:
        name += f"[{part}]" if isinstance(part, int) else (f".{part}" if name else part)
    return name
