"""The saved file of a run: its format, its checked reading and its safe writing.

A file is never rewritten in place: the new content goes to a temporary file in the
same folder, reaches the disk, and is then renamed over the old one, so a full disk, a
signal or a crash leaves the old file or the new one, whole.
"""
import contextlib
import json
import os
import stat
import tempfile

import programs
from report import configuration_report
from results import paths
from results.checking import LARGEST_NUMBER, describe, expect, expect_count, is_number
from results.measurements import STATUSES

FORMAT = "memory-interconnect-suite measurement"
FORMAT_VERSION = 1

# The machine's fields that the table shows, with their types; each may be null.
MACHINE_FIELDS = {"processor": str, "logical_processors": int,
                  "logical_processors_available": int, "cores": int, "l3_groups": int,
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
    return json.dumps(result, indent=2, allow_nan=False) + "\n"


def save_run(result, path):
    text = run_text(result)
    replace_file(path, lambda file: file.write(text.encode("utf-8")))


# Reading: the whole file is checked before anything is measured, every field that
# the comparison and the plot use, so that a run is never lost to a bad earlier file.

def load_run(path):
    """A saved run, checked whole; raises ValueError naming the file and what in it
    is wrong."""
    content = paths.read_input(path)
    try:
        text = content.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"{path} is not UTF-8 text (byte {error.start} is {content[error.start]:#04x}), "
                         f"so not a measurement saved by this tool") from None
    try:
        run = json.loads(text, parse_constant=refuse_constant)
    except (ValueError, RecursionError) as error:
        raise ValueError(f"{path} is not JSON: {error}") from None
    if not isinstance(run, dict) or run.get("format") != FORMAT:
        raise ValueError(f"{path} is not a measurement saved by this tool")
    version = run.get("format_version")
    if type(version) is not int or version != FORMAT_VERSION:
        raise ValueError(f"{path} has format version {json.dumps(version)}; this tool reads "
                         f"format version {FORMAT_VERSION} only")
    try:
        check_run(run)
    except ValueError as error:
        raise ValueError(f"{path} is not a whole saved run: {error}") from None
    return run


def refuse_constant(name):
    raise ValueError(f"{name} is no number JSON knows")


def check_run(run):
    expect(run, "started", str)
    machine = expect(run, "machine", dict)
    check_machine(machine)
    check_configuration(machine)
    settings = expect(run, "settings", dict)
    expect_count(settings, "repeat", "settings", minimum=1)
    for program in programs.ALL:
        program.check_settings(settings)
    if "interrupted" in run:
        expect(run, "interrupted", bool)
    seen = set()
    for index, measurement in enumerate(expect(run, "measurements", list)):
        where = f"measurements[{index}]"
        if not isinstance(measurement, dict):
            raise ValueError(f"{where} is {describe(measurement)}, not an object")
        check_measurement(measurement, where)
        for point in points_of(measurement):
            if point in seen:
                raise ValueError(f"{where} repeats the {point[0]} {json.dumps(point[-1])}")
            seen.add(point)
    for program in programs.ALL:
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


def check_configuration(machine):
    """The shapes that the table and compare spell out."""
    for field in configuration_report.NESTED_FIELDS:
        if machine.get(field) is not None:
            expect(machine, field, dict, "machine")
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


def points_of(measurement):
    """What names its row of the table and its point of the picture, so that no other
    measurement may have it too: its key, and what each program names its points by."""
    return [("key", measurement["key"])] + [
        point for program in programs.ALL for point in program.row_points(measurement)]


def check_machine(machine):
    for field, kind in MACHINE_FIELDS.items():
        value = machine.get(field)
        if value is not None and (type(value) is not kind
                                  or (kind is int and not 0 <= value <= LARGEST_NUMBER)):
            article = {str: "a string", int: "a whole number"}[kind]
            raise ValueError(f"machine.{field} is {describe(value)}, not {article} or null")
    expect_count(machine, "page_bytes", "machine", minimum=1)


def check_measurement(measurement, where):
    for field in ("key", "name", "unit"):
        expect(measurement, field, str, where)
    if measurement.get("better") not in ("higher", "lower"):
        raise ValueError(f"{where}.better is {describe(measurement.get('better'))}, "
                         f"not \"higher\" or \"lower\"")
    if measurement.get("status") not in STATUSES:
        raise ValueError(f"{where}.status is {describe(measurement.get('status'))}, not one of "
                         f"{', '.join(STATUSES)}")
    repeats = expect(measurement, "repeats", list, where)
    for index, repeat in enumerate(repeats):
        value = repeat.get("value") if isinstance(repeat, dict) else None
        if not isinstance(repeat, dict) or not (value is None or is_number(value)):
            raise ValueError(f"{where}.repeats[{index}] is {describe(repeat)}, not an object "
                             f"whose value is a number or null")
        if "disturbed" in repeat and repeat["disturbed"] is not True:
            raise ValueError(f"{where}.repeats[{index}].disturbed is {describe(repeat['disturbed'])}, "
                             f"not true")
    if "repeat" in measurement:
        expect_count(measurement, "repeat", where, minimum=0)
    if "not_measured" in measurement:
        expect(measurement, "not_measured", str, where)
    for program in programs.ALL:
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
