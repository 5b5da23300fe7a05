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

from machine.configuration import NESTED_FIELDS
from results import paths, settling
from results.numa_access import check_firmware_numa
from results.checking import LARGEST_NUMBER, describe, expect, expect_count, is_number
from results.measurements import DIFFERENCE, FAILED, STATUSES, WALK
from results.repeats import Repeat

FORMAT = "memory-interconnect-suite measurement"
FORMAT_VERSION = 1

# The machine's fields that the table shows, with their types; each may be null.
MACHINE_FIELDS = {"processor": str, "logical_processors": int,
                  "logical_processors_available": int, "first_usable_processor": int, "cores": int, "l3_groups": int,
                  "packages": int, "numa_nodes": int, "memory_bytes": int, "os": str,
                  "kernel": str, "transparent_huge_pages": str, "suite_version": str}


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
    try:
        return json.dumps(result, indent=2, allow_nan=False, default=saved_form) + "\n"
    except ValueError:
        return json.dumps(finite_only(result), indent=2, allow_nan=False) + "\n"


def saved_form(record):
    """The saved file's object of a record the tool keeps as one of its own."""
    if isinstance(record, Repeat):
        return record.to_json()
    raise TypeError(f"{record!r} has no form in a saved file")


def finite_only(value):
    """A copy of a value read or made by the tool, each infinite or NaN number None."""
    if isinstance(value, Repeat):
        value = value.to_json()
    if isinstance(value, dict):
        return {key: finite_only(member) for key, member in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite_only(member) for member in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def save_run(result, path):
    save_record(result, path)


def save_record(record, path):
    text = run_text(record)
    replace_file(path, lambda file: file.write(text.encode("utf-8")))


# Reading: the whole file is checked before anything is measured, every field that
# the comparison and the plot use, so that a run is never lost to a bad earlier file.

def load_run(path, programs):
    """A saved run, checked whole, also by each of `programs` (the records of the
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
    for measurement in run["measurements"]:
        measurement["repeats"] = [Repeat.from_json(fields) for fields in measurement["repeats"]]
    return run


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


def check_run(run, programs):
    expect(run, "started", str)
    machine = expect(run, "machine", dict)
    check_machine(machine)
    check_configuration(machine)
    settings = expect(run, "settings", dict)
    expect_count(settings, "repeat", "settings", minimum=1, maximum=settling.MOST_RUNS)
    if "repeat_until_settled" in settings:
        expect(settings, "repeat_until_settled", bool, "settings")
    for program in programs:
        program.check_settings(settings)
    if "interrupted" in run:
        expect(run, "interrupted", bool)
    seen = set()
    for index, measurement in enumerate(expect(run, "measurements", list)):
        where = f"measurements[{index}]"
        if not isinstance(measurement, dict):
            raise ValueError(f"{where} is {describe(measurement)}, not an object")
        check_measurement(measurement, where, programs)
        for point in points_of(measurement, programs):
            if point in seen:
                raise ValueError(f"{where} repeats the {point[0]} {json.dumps(point[-1])}")
            seen.add(point)
    for program in programs:
        if program.section in run:
            program.check_section(run[program.section])


# The configuration's lists, each entry's fields and their kind (each may be null); a
# file saved before the configuration was recorded lacks them.
CONFIGURATION_LISTS = {
    ("memory_modules",): {"locator": str, "size_bytes": int, "type": str, "speed_mts": int,
                          "configured_speed_mts": int, "manufacturer": str, "part_number": str},
    ("huge_pages", "sizes"): {"page_bytes": int, "total": int, "free": int},
    ("numa", "nodes"): {"node": int, "processors": str, "memory_bytes": int},
}


# The configuration's single fields and their kind (each may be null).
CONFIGURATION_VALUES = {
    **{(field,): kind for field, kind in (
        ("hostname", str), ("hypervisor", str), ("smt_active", bool),
        ("memory_channels_populated", int), ("kernel_command_line", str))},
    **{("processor_id", field): kind for field, kind in (
        ("vendor", str), ("family", int), ("model", int), ("stepping", int), ("microcode", str))},
    **{("frequency", field): kind for field, kind in (
        ("driver", str), ("governor", str), ("minimum_mhz", int), ("maximum_mhz", int),
        ("boost", bool))},
    ("numa", "nodes_per_package"): int,
    ("huge_pages", "thp_enabled"): str, ("huge_pages", "thp_defrag"): str,
    **{("build", field): str for field in ("compiler", "compiler_version", "build_type", "flags",
                                           "commit")},
}
KIND_TEXT = {str: "a string", int: "a whole number", bool: "true or false"}


def check_configuration(machine):
    """The shapes that the table and compare spell out."""
    for field in NESTED_FIELDS:
        if machine.get(field) is not None:
            expect(machine, field, dict, "machine")
    for path, kind in CONFIGURATION_VALUES.items():
        value = machine.get(path[0])
        if len(path) > 1:
            value = (value or {}).get(path[1])
        if value is not None and type(value) is not kind:
            raise ValueError(f"machine.{'.'.join(path)} is {describe(value)}, not "
                             f"{KIND_TEXT[kind]} or null")
    for path, fields in CONFIGURATION_LISTS.items():
        where = "machine." + ".".join(path)
        entries = machine.get(path[0])
        if len(path) > 1:
            entries = (entries or {}).get(path[1])
        if entries is None:
            continue
        if not isinstance(entries, list):
            raise ValueError(f"{where} is {describe(entries)}, not a list or null")
        for index, entry in enumerate(entries):
            if not isinstance(entry, dict):
                raise ValueError(f"{where}[{index}] is {describe(entry)}, not an object")
            for field, kind in fields.items():
                if entry.get(field) is not None and type(entry[field]) is not kind:
                    raise ValueError(f"{where}[{index}].{field} is {describe(entry[field])}, "
                                     f"not {'a whole number' if kind is int else 'a string'} "
                                     f"or null")
    distances = (machine.get("numa") or {}).get("distances")
    if distances is not None and not (isinstance(distances, list) and all(
            isinstance(row, list) and all(type(d) is int for d in row) for row in distances)):
        raise ValueError(f"machine.numa.distances is {describe(distances)}, not rows of "
                         f"whole numbers or null")


def points_of(measurement, programs):
    """What names its row of the table and its point of the picture, so that no other
    measurement may have it too: its key, and what each program names its points by."""
    return [("key", measurement["key"])] + [
        point for program in programs for point in program.row_points(measurement)]


def check_machine(machine):
    for field, kind in MACHINE_FIELDS.items():
        value = machine.get(field)
        if value is not None and (type(value) is not kind
                                  or (kind is int and not 0 <= value <= LARGEST_NUMBER)):
            article = {str: "a string", int: "a whole number"}[kind]
            raise ValueError(f"machine.{field} is {describe(value)}, not {article} or null")
    expect_count(machine, "page_bytes", "machine", minimum=1)
    check_firmware_numa((machine.get("numa") or {}).get("access"))


def check_repeat(repeat, where):
    """Every field of a repeat that the table and the comparison read, with its type."""
    if not isinstance(repeat, dict):
        raise ValueError(f"{where} is {describe(repeat)}, not an object")
    for field, fits, kind in (("value", lambda value: value is None or is_number(value), "a number or null"),
                              ("flagged", lambda flagged: type(flagged) is bool, "true or false"),
                              ("error", lambda error: error is None or type(error) is str,
                               "a string or null")):
        if field not in repeat:
            raise ValueError(f"{where} has no {field}, which every repeat the tool saves has")
        if not fits(repeat[field]):
            raise ValueError(f"{where}.{field} is {describe(repeat[field])}, not {kind}")
    marks = repeat.get("marks", [])
    if not (isinstance(marks, list) and all(isinstance(mark, str) and mark.isprintable()
                                            and 0 < len(mark) <= 40 for mark in marks)):
        raise ValueError(f"{where}.marks is {describe(marks)}, not a list of short words")
    if "disturbed" in repeat and repeat["disturbed"] is not True:
        raise ValueError(f"{where}.disturbed is {describe(repeat['disturbed'])}, not true")
    if WALK in repeat and not (is_number(repeat[WALK]) and repeat[WALK] > 0):
        raise ValueError(f"{where}.{WALK} is {describe(repeat[WALK])}, not a positive number")


def check_measurement(measurement, where, programs):
    for field in ("key", "name", "unit"):
        expect(measurement, field, str, where)
    if measurement.get("better") not in ("higher", "lower"):
        raise ValueError(f"{where}.better is {describe(measurement.get('better'))}, "
                         f"not \"higher\" or \"lower\"")
    if measurement.get("status") not in STATUSES:
        raise ValueError(f"{where}.status is {describe(measurement.get('status'))}, not one of "
                         f"{', '.join(STATUSES)}")
    repeats = expect(measurement, "repeats", list, where)
    # The comparison weighs every repeat against every other run's: n x m differences.
    if len(repeats) > settling.MOST_RUNS:
        raise ValueError(f"{where}.repeats holds {len(repeats):,} repeats, more than the "
                         f"{settling.MOST_RUNS} runs this tool makes of anything")
    for index, repeat in enumerate(repeats):
        check_repeat(repeat, f"{where}.repeats[{index}]")
    if (measurement["status"] == FAILED) != any(repeat["error"] for repeat in repeats):
        raise ValueError(f"{where}.status is {describe(measurement['status'])}, but "
                         + ("none of its repeats has an error" if measurement["status"] == FAILED
                            else "a repeat of it has an error"))
    if "repeat" in measurement:
        expect_count(measurement, "repeat", where, minimum=0, maximum=settling.MOST_RUNS)
    if "not_measured" in measurement:
        expect(measurement, "not_measured", str, where)
    if "settled" in measurement:
        expect(measurement, "settled", bool, where)
    if DIFFERENCE in measurement:
        expect(measurement, DIFFERENCE, bool, where)
    for program in programs:
        program.check_row(measurement, where)
    summary = expect(measurement, "summary", dict, where)
    count = expect_count(summary, "count", f"{where}.summary", minimum=0)
    if count != sum(1 for repeat in repeats if repeat.get("value") is not None):
        raise ValueError(f"{where}.summary.count is {count}, not the number of its repeats "
                         f"that have a value")
    for field in ("median", "min", "max"):
        value = summary.get(field)
        if count == 0 and value is None:
            continue
        if not is_number(value):
            raise ValueError(f"{where}.summary.{field} is {describe(value)}, not a number"
                             + ("" if count else " or null"))
    if count and not summary["min"] <= summary["median"] <= summary["max"]:
        raise ValueError(f"{where}.summary has a median outside its min..max")
