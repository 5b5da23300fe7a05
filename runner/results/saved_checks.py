"""What a saved run must hold: every field that the table, the comparison and the
plot read, with its type and bounds, checked before anything of the file is used."""
import json

from machine.configuration import NESTED_FIELDS
from results import settling
from results.numa_access import check_firmware_numa
from results.checking import LARGEST_NUMBER, describe, expect, expect_count, is_number
from results.measurements import DIFFERENCE, FAILED, STATUSES, WALK

# The machine's fields that the table shows, with their types; each may be null.
MACHINE_FIELDS = {"processor": str, "logical_processors": int,
                  "logical_processors_available": int, "first_usable_processor": int, "cores": int, "l3_groups": int,
                  "packages": int, "numa_nodes": int, "memory_bytes": int, "os": str,
                  "kernel": str, "transparent_huge_pages": str, "suite_version": str}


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
