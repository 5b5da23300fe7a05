"""Ravelin, bandwidth by working-set size and traffic mix: its CSV read by the contract,
the rows of the cache-and-memory grid and of the memory mixes (--mixes), every point of
every run saved beside the rows (`bandwidth_by_size`, a point whose workers never had
their processors to themselves with its `disturbed` share), and its grid and panel
(ravelin_grid).

Every worker streams over a set of its own, so a cell reads the curve where each
worker's set is half of its share of that level: half the level's size over the workers
sharing it (one per core for the L1 data cache and the L2 where a core runs one worker,
the workers of its L3 group for the L3); the memory cell reads the largest size."""
import os

from machine import caches, numbering
from programs import declarations, output, ravelin_grid
from programs.cascane_panel import size_text
from programs.ravelin_grid import CACHE_LEVELS, LEVELS, MIX_NAMES, MIXES, cell_sizes
from programs.program import Step
from results import measurements
from results.checking import LARGEST_NUMBER, describe, expect, expect_count

# About fifteen times the default run's 20 s, and room for every mix of --mixes.
TIMEOUT_SECONDS = 600
# A row of about 30 bytes per mix and size: a few hundred rows.
OUTPUT_LIMIT_BYTES = 1 << 20

DECLARATION = declarations.named("Ravelin")
HEADER = DECLARATION.csv_header
ROW = DECLARATION.row()
UNIT = DECLARATION.unit("mib_s")
POINT_FIELDS = ("mix", "bytes_per_worker", "workers", "mib_s")

# The mixes of every run (the grid's rows) and those --mixes adds at the memory size.
GRID_MIXES = ("read", "write", "copy")
MEMORY_MIXES = ("3:1", "2:1", "1:1", "triad", "nt-write")
MIX_KEYS = {"read": "read", "write": "write", "copy": "copy", "3:1": "3to1", "2:1": "2to1",
            "1:1": "1to1", "triad": "triad", "nt-write": "nt_write"}

def row_name(level_name, mix):
    # The name people know for a memory bandwidth of nothing but loads.
    if level_name == "memory" and mix == "read":
        return "Bandwidth, memory, all reads"
    return f"Bandwidth, {level_name}, {MIX_NAMES[mix]}"


def rows_of(mixes):
    """[(key, name, level, mix)] in table order: the grid by level, then the memory mixes."""
    rows = [(f"bandwidth_{level}_{MIX_KEYS[mix]}", row_name(name, mix), cache, mix)
            for level, name, cache in LEVELS for mix in GRID_MIXES if mix in mixes]
    rows += [(f"bandwidth_memory_{MIX_KEYS[mix]}", row_name("memory", mix), None, mix)
             for mix in MEMORY_MIXES if mix in mixes]
    return rows


ALL_KEYS = [key for key, *_ in rows_of(MIXES)]


def arguments(mixes):
    """No progress, since the tool takes anything on standard error as a fault."""
    return ["--quiet", "--mix", ",".join(mixes)]


def parse_ravelin(stdout, end, mixes=None, complete=True):
    """[{"mix", "bytes_per_worker", "workers", "mib_s"}] in the order printed, a point
    whose window never ran clean with its `disturbed` share too; raises
    ValueError where the output breaks the contract, or, given the mixes asked for,
    does not run each of them in that order over the same sizes (unless `complete`,
    the first of them)."""
    points = []
    for number, line, match in output.csv_rows(
            stdout, end, HEADER, ROW, "a row of a mix, bytes per worker, workers and whole MiB/s"):
        point = {"mix": match[1], **{field: output.figure(text, f"its line {number}: {field}")
                                     for field, text in zip(POINT_FIELDS[1:], match.groups()[1:4])}}
        if match[5] is not None:
            point["disturbed"] = output.disturbed_share(match[5])
        if point["mib_s"] == 0:
            raise ValueError(f"its line {number}, {line!r}, is a rate of 0 MiB/s, which no memory gives")
        points.append(point)
    if not points:
        raise ValueError("it printed no bandwidth row")
    check_points(points, lambda index: f"its line {index + 2}", mixes, complete)
    return points


def check_points(points, where, mixes=None, complete=True):
    """One curve per mix, one after another, each over the same ascending sizes with the
    same workers; unless `complete`, the first of those points only."""
    order = list(dict.fromkeys(point["mix"] for point in points))
    if mixes is not None and order != list(mixes)[:len(order) if not complete else None]:
        raise ValueError(f"it ran the mixes {','.join(order)}, not {','.join(mixes)}")
    sizes = [point["bytes_per_worker"] for point in points if point["mix"] == order[0]]
    expected = [(mix, size) for mix in order for size in sizes]
    for index, point in enumerate(points):
        if index >= len(expected) or (point["mix"], point["bytes_per_worker"]) != expected[index]:
            raise ValueError(f"{where(index)} breaks the sweep: each mix in turn over the same "
                             f"ascending sizes")
        if index and point["bytes_per_worker"] <= points[index - 1]["bytes_per_worker"] \
                and point["mix"] == points[index - 1]["mix"]:
            raise ValueError(f"{where(index)} does not follow a smaller size")
        if point["workers"] != points[0]["workers"]:
            raise ValueError(f"{where(index)} has {point['workers']} workers, not the "
                             f"{points[0]['workers']} of the first row")
    if complete and len(points) != len(expected):
        raise ValueError(f"{where(len(points) - 1)} ends the sweep short of its last mix's sizes")


def read_points(section, points):
    """{row key: the point it reads} of one run's points."""
    at = {(point["mix"], point["bytes_per_worker"]): point for point in points}
    sizes = sorted({point["bytes_per_worker"] for point in points})
    chosen = cell_sizes(section["cache_bytes"], section["sharing_workers"], sizes)
    read = {}
    for key, _, cache, mix in rows_of(section["mixes"]):
        level = next(level for level, _, each in LEVELS if each == cache)
        if level in chosen and (mix, chosen[level]) in at:
            read[key] = at[mix, chosen[level]]
    return read


def disturbed_notes(read, warnings):
    """A note for each point a row reads whose workers never had their processors to
    themselves, once per point."""
    for point in {id(point): point for point in read.values() if "disturbed" in point}.values():
        note = output.disturbed_note("Ravelin", f"point of {MIX_NAMES[point['mix']]} over "
                                     f"{size_text(point['bytes_per_worker'])} per worker", point["disturbed"])
        if note not in warnings:
            warnings.append(note)


def bandwidth_measurement(key, name):
    return measurements.new_measurement(key, name, UNIT, "higher")


def add_rows(section, row):
    for key, name, _, _ in rows_of(section["mixes"]):
        row(bandwidth_measurement, key, name)


def take_ravelin(run, step, section, row, warnings):
    """Records one run's cells and keeps its points in `section`; returns the error or None."""
    points, error = output.read_run(run, lambda stdout, end: parse_ravelin(stdout, end, section["mixes"]))
    read = {} if points is None else read_points(section, points)
    for key, name, _, _ in rows_of(section["mixes"]):
        point = read.get(key)
        measurements.record(row(bandwidth_measurement, key, name), error=error,
                            value=None if point is None else point["mib_s"],
                            disturbed=point is not None and "disturbed" in point)
    disturbed_notes(read, warnings)
    if points is not None:
        section["runs"].append(points)
    return error


def take_interrupted(run, section):
    """Keeps the points Ravelin printed before a signal stopped it, where it printed
    any, as the section's last run, marked `interrupted`; its rows stay without a
    value from it."""
    points = run and output.rows_printed(
        run.stdout, output.line_end(run.path),
        lambda stdout, end: parse_ravelin(stdout, end, section["mixes"], complete=False))
    if points:
        section["runs"].append(points)
        section["interrupted"] = True
    return bool(points)


# The saved section.

def sharing_workers(sharers, workers):
    """{level: how many of the workers share that cache with the first}, from the
    processors sharing each level and the processors the workers run on."""
    return {level: max(1, len(processors & workers)) for level, processors in sharers.items()
            if level in CACHE_LEVELS}


def usable_processors():
    """The processors Ravelin's workers run on: every one this tool may run on, or
    None where that cannot be told (on Windows each cache's whole mask counts)."""
    return os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None


def new_section(mixes, machine):
    processor = machine.get("first_usable_processor") or 0
    sharers = caches.machine_cache_sharers(processor)
    workers = usable_processors()
    return {"mixes": list(mixes), "processor": processor,
            "cache_bytes": caches.machine_cache_sizes(processor),
            "sharing_workers": sharing_workers(sharers, workers if workers is not None
                                               else set().union(*sharers.values())),
            "runs": []}


def check_levels(record, field):
    for level, value in expect(record, field, dict, "bandwidth_by_size").items():
        if level not in CACHE_LEVELS or type(value) is not int or not 1 <= value <= LARGEST_NUMBER:
            raise ValueError(f"bandwidth_by_size.{field}.{level} is {describe(value)}, not a "
                             f"whole number of at least 1 for a cache level")


def check_section(section):
    """The `bandwidth_by_size` section as the tool saves it; raises ValueError."""
    if type(section) is not dict:
        raise ValueError(f"bandwidth_by_size is {describe(section)}, not an object")
    mixes = expect(section, "mixes", list, "bandwidth_by_size")
    if not mixes or any(mix not in MIXES for mix in mixes) or len(set(mixes)) != len(mixes):
        raise ValueError(f"bandwidth_by_size.mixes is {describe(mixes)}, not a list of Ravelin's mixes")
    expect_count(section, "processor", "bandwidth_by_size", minimum=0)
    check_levels(section, "cache_bytes")
    check_levels(section, "sharing_workers")
    # An interrupted run's last points are those printed before the signal.
    interrupted = "interrupted" in section and expect(section, "interrupted", bool, "bandwidth_by_size")
    runs = expect(section, "runs", list, "bandwidth_by_size")
    for index, points in enumerate(runs):
        where = f"bandwidth_by_size.runs[{index}]"
        if type(points) is not list or not points:
            raise ValueError(f"{where} is {describe(points)}, not a list of points")
        for number, point in enumerate(points):
            at = f"{where}[{number}]"
            if type(point) is not dict or point.get("mix") not in MIXES:
                raise ValueError(f"{at} is {describe(point)}, not a point of one of the mixes")
            for field in POINT_FIELDS[1:]:
                if type(point.get(field)) is not int or not 1 <= point[field] <= output.LARGEST_FIGURE:
                    raise ValueError(f"{at}.{field} is {describe(point.get(field))}, not a whole "
                                     f"number from 1 to {output.LARGEST_FIGURE:.0e}")
            output.check_disturbed(point, at)
        check_points(points, lambda number: f"{where}[{number}]", mixes,
                     complete=not (interrupted and index == len(runs) - 1))


def check_settings(settings):
    if "bandwidth_mixes" in settings:
        mixes = expect(settings, "bandwidth_mixes", list, "settings")
        if any(mix not in MIXES for mix in mixes):
            raise ValueError(f"settings.bandwidth_mixes is {describe(mixes)}, not a list of Ravelin's mixes")


def mixes_of(options):
    return list(GRID_MIXES + MEMORY_MIXES if options.mixes else GRID_MIXES)


def add_options(parser):
    parser.add_argument("--mixes", action="store_true",
                        help="also run Ravelin's mixes of reads and writes (3:1, 2:1, 1:1, "
                             "triad, non-temporal writes), each a row at the memory size; with "
                             "--numa, Meridel's matrices of write and copy bandwidth too")


PROGRAM = declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_options,
    settings=lambda options: {"bandwidth_mixes": mixes_of(options)},
    start=lambda options, machine: new_section(mixes_of(options), machine),
    steps=lambda section: [Step(arguments(section["mixes"]))],
    step_text=lambda step: "Ravelin, bandwidth by working-set size",
    # A worker on every processor this tool may use, as Ballast's load threads.
    pinned=lambda section, step: numbering.usable_processors(),
    add_rows=add_rows,
    take=take_ravelin,
    take_interrupted=take_interrupted,
    saved_section=lambda section: section,
    check_section=check_section,
    check_settings=check_settings,
    row_place=lambda key: ALL_KEYS.index(key) if key in ALL_KEYS else None,
    table_lines=ravelin_grid.grid_lines,
    panels=ravelin_grid.panels,
    table_section=ravelin_grid.page_section)
