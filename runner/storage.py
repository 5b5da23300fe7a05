"""The saved file of a run: its format, its checked reading and its safe writing.

A file is never rewritten in place: the new content goes to a temporary file in the
same folder, reaches the disk, and is then renamed over the old one, so a full disk, a
signal or a crash leaves the old file or the new one, whole.
"""
import contextlib
import json
import math
import os
import stat
import tempfile

import loaded_latency
import matrix
import report
import working_set

FORMAT = "memory-interconnect-suite measurement"
FORMAT_VERSION = 1

STATUSES = (report.OK, report.FLAGGED, report.FAILED, report.NOT_MEASURED, report.INTERRUPTED)

# Kernel interfaces, not places for files, even where they would accept one.
KERNEL_FOLDERS = ("/proc", "/sys")


def check_destination(path, option):
    """Raises ValueError when a file cannot be saved at `path`; creates nothing."""
    if not path:
        raise ValueError(f"{option} needs a file name")
    if path.endswith(("/", os.sep)):
        raise ValueError(f"{option} {path}: names a folder; name a file in it")
    absolute = os.path.realpath(path)
    folder = os.path.dirname(absolute)
    for kernel in KERNEL_FOLDERS:
        if absolute == kernel or absolute.startswith(kernel + "/"):
            raise ValueError(f"{option} {path}: lies under {kernel}, a kernel interface, "
                             f"not a place for files")
    if os.path.isdir(absolute):
        raise ValueError(f"{option} {path}: is a folder; name a file in it")
    if os.path.exists(absolute):
        if not stat.S_ISREG(os.stat(absolute).st_mode):
            raise ValueError(f"{option} {path}: is not a regular file")
        if not os.access(absolute, os.W_OK):
            raise ValueError(f"{option} {path}: may not be written")
    if not os.path.isdir(folder):
        raise ValueError(f"{option} {path}: there is no folder {folder}")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise ValueError(f"{option} {path}: cannot write into {folder}")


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


def save_run(result, path):
    text = json.dumps(result, indent=2, allow_nan=False) + "\n"
    replace_file(path, lambda file: file.write(text.encode("utf-8")))


# Reading: the whole file is checked before anything is measured, every field that
# the comparison and the plot use, so that a run is never lost to a bad earlier file.

def load_run(path):
    """A saved run, checked whole; raises ValueError naming the file and what in it
    is wrong."""
    try:
        with open(path, "rb") as file:
            content = file.read()
    except OSError as error:
        raise ValueError(f"cannot read {path}: {error.strerror or error}") from None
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
    expect(run, "machine", dict)
    settings = expect(run, "settings", dict)
    expect_count(settings, "repeat", "settings", minimum=1)
    if "scaling_order" in settings:
        expect(settings, "scaling_order", str, "settings")
    if "interrupted" in run:
        expect(run, "interrupted", bool)
    keys = set()
    for index, measurement in enumerate(expect(run, "measurements", list)):
        where = f"measurements[{index}]"
        if not isinstance(measurement, dict):
            raise ValueError(f"{where} is {describe(measurement)}, not an object")
        check_measurement(measurement, where)
        if measurement["key"] in keys:
            raise ValueError(f"{where} repeats the key {measurement['key']!r}")
        keys.add(measurement["key"])
    if "matrix" in run:
        check_matrix(expect(run, "matrix", dict))
    if "loaded_latency" in run:
        loaded_latency.check_section(run["loaded_latency"], expect, describe)
    if "working_set" in run:
        working_set.check_section(expect(run, "working_set", dict), expect, describe)


def check_matrix(section):
    """Tesselot's pairs as the tool saves them: every column of its CSV, and every
    pair of the processors named once, in its order, as the heatmap needs them."""
    expect(section, "program", str, "matrix")
    pairs = expect(section, "pairs", list, "matrix")
    for index, pair in enumerate(pairs):
        where = f"matrix.pairs[{index}]"
        if not isinstance(pair, dict):
            raise ValueError(f"{where} is {describe(pair)}, not an object")
        for field, minimum in (("first", 0), ("second", 0), ("first_l3_group", -1),
                               ("second_l3_group", -1)):
            if type(pair.get(field)) is not int or pair[field] < minimum:
                raise ValueError(f"{where}.{field} is {describe(pair.get(field))}, not a whole "
                                 f"number of at least {minimum}")
        for field in ("median_ns", "minimum_ns"):
            if not (is_number(pair.get(field)) and pair[field] > 0):
                raise ValueError(f"{where}.{field} is {describe(pair.get(field))}, not a "
                                 f"positive number")
        if pair["minimum_ns"] > pair["median_ns"]:
            raise ValueError(f"{where} has a minimum_ns above its median_ns")
        expect(pair, "pinned", bool, where)
    matrix.check_schedule(pairs, lambda index: f"matrix.pairs[{index}]")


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
    if "stride_bytes" in measurement:
        expect_count(measurement, "stride_bytes", where, minimum=1)
    if "repeat" in measurement:
        expect_count(measurement, "repeat", where, minimum=1)
    if "workers" in measurement:
        workers = expect_count(measurement, "workers", where, minimum=1)
        processors = expect(measurement, "processors", list, where)
        if len(processors) != workers or not all(type(p) is int and p >= 0 for p in processors):
            raise ValueError(f"{where}.processors is {describe(processors)}, not the "
                             f"{workers} processor numbers of its workers")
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


def is_number(value):
    return type(value) in (int, float) and math.isfinite(value)


def expect(record, field, kind, where=None):
    value = record.get(field)
    if type(value) is not kind:
        name = f"{where}.{field}" if where else field
        article = {dict: "an object", list: "a list", str: "a string", bool: "true or false"}
        raise ValueError(f"{name} is {describe(value)}, not {article[kind]}")
    return value


def expect_count(record, field, where, minimum):
    value = record.get(field)
    if type(value) is not int or value < minimum:
        raise ValueError(f"{where}.{field} is {describe(value)}, not a whole number of at "
                         f"least {minimum}")
    return value


def describe(value):
    if value is None:
        return "missing or null"
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."
