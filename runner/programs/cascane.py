"""Cascane, latency by working-set size: reading its CSV, the latency rows named
after the machine's caches, the curve of every run saved beside the rows
(`working_set`), and its panel.

A row reads the curve at half a level's size (per core for L1 data and L2, per group
for L3), where the working set sits well inside that level with room for everything
else a core keeps there; the memory row reads it at the largest size."""
import re

from machine import caches
from programs import cache_levels, output
from programs.program import Program, Step
from report.panels import panel_where
from results import measurements
from results.checking import describe, expect, expect_count

HEADER = "bytes,ns_per_load,pages"
ROW = re.compile(r"([1-9][0-9]*),([0-9]+\.[0-9]{2}),(small|huge)")
PAGE_KINDS = ("small", "huge")

# (key, row name, cache level read at half its size, or None for the largest size).
ROWS = (("memory_latency_l1", "Latency, L1 data", "l1d"),
        ("memory_latency_l2", "Latency, L2", "l2"),
        ("memory_latency_l3", "Latency, L3", "l3"),
        ("memory_latency_memory", "Latency, memory", None))
CACHE_LABELS = {"l1d": "L1d", "l2": "L2", "l3": "L3"}

# Cascane runs on the processor the rows describe: processor 0 where the tool may use it,
# else the first it may use (under taskset or in a cpuset), whose caches are read.
def processor_of(machine):
    return machine.get("first_usable_processor") or 0


# About thirty times its usual 10 s for the default sweep; a few dozen short rows.
TIMEOUT_SECONDS = 300
OUTPUT_LIMIT_BYTES = 1 << 20


def arguments(pages, processor=0):
    """Cascane's arguments: no progress, since the tool takes anything on standard
    error as a fault, and huge pages when asked for."""
    return ["--quiet", "--processor", str(processor)] + (["--pages", "huge"] if pages == "huge" else [])


def parse_cascane(stdout, end):
    """[{"bytes", "ns", "pages"}] in the order printed, which must be ascending by size."""
    rows = output.csv_rows(stdout, end, HEADER, ROW, "bytes,ns_per_load,pages")
    if not rows:
        raise ValueError("it printed no working-set row")
    points = []
    for number, line, match in rows:
        point = {"bytes": output.figure(match[1], f"its line {number}: the size"),
                 "ns": float(output.figure(match[2], f"its line {number}: the latency")),
                 "pages": match[3]}
        if point["ns"] == 0:
            raise ValueError(f"its line {number}, {line!r}, is no time, and no load takes none")
        if points and point["bytes"] <= points[-1]["bytes"]:
            raise ValueError(f"its line {number}, {line!r}, does not follow a smaller size")
        points.append(point)
    return points


# The rows.

def reading_sizes(caches, points):
    """{key: the measured size that row reads}: the point nearest half the level's
    size on the curve's doubling scale, or the largest point; a level the machine
    does not show, or whose half lies outside the sweep, gets no row value."""
    sizes = [point["bytes"] for point in points]
    chosen = {}
    for key, _, level in ROWS:
        if level is None:
            chosen[key] = sizes[-1]
        elif level in caches and sizes[0] <= caches[level] // 2 <= sizes[-1]:
            half = caches[level] / 2
            chosen[key] = min(sizes, key=lambda size: abs(size / half - 1) if size > half else abs(half / size - 1))
    return chosen


def latency_measurement(key, name, pages):
    measurement = measurements.new_measurement(key, name + (" (huge pages)" if pages == "huge" else ""), "ns", "lower")
    measurement["pages"] = pages
    return measurement


def add_rows(section, row):
    """Creates the rows, in table order."""
    for key, name, _ in ROWS:
        row(latency_measurement, key, name, section["pages"])


def take_cascane(run, step, section, row, warnings):
    """Records one run's rows and keeps its curve in `section`; returns the error or None."""
    pages = section["pages"]
    points, error = output.read_run(run, parse_cascane)
    rows = [row(latency_measurement, key, name, pages) for key, name, _ in ROWS]
    if points is None:
        for each in rows:
            measurements.record(each, error=error)
        return error
    section["runs"].append(points)
    for each in rows:
        measurements.record(each)
    read_levels(section, rows, warnings)
    granted = {point["pages"] for point in points}
    if pages == "huge" and granted != {"huge"}:
        note = "Cascane asked for huge pages and got small pages; its rows are of small pages."
        if note not in warnings:
            warnings.append(note)
    return None


def read_levels(section, rows, warnings):
    """Judges the levels on the median of every curve so far, so that one disturbed run
    cannot move them, and reads every run's rows by them again: each row's repeats
    without an error are the curves in `section`, in order."""
    section["curve_levels"] = cache_levels.compared_levels(
        section["cache_bytes"], cache_levels.median_curve(section["runs"]))
    warnings[:] = [note for note in warnings if not note.startswith(cache_levels.NOTE_START)]
    warnings += cache_levels.disagreement_notes(
        section["curve_levels"], {level: name for _, name, level in ROWS if level}, CACHE_LABELS, size_text)
    caches = cache_levels.reading_caches(section["curve_levels"])
    for (key, _, _), each in zip(ROWS, rows):
        for repeat, points in zip([r for r in each["repeats"] if r["error"] is None], section["runs"]):
            chosen = reading_sizes(caches, points)
            repeat["value"] = {point["bytes"]: point["ns"] for point in points}[chosen[key]] if key in chosen else None


def new_section(pages, caches, processor=0):
    """The JSON's record of the curves: the pages asked for, the processor run on and
    the sizes of its caches the system reports, each run's points, and (`curve_levels`,
    once a run gave a curve) where the median of the curves shows each level ending and
    which size each row was read by."""
    return {"pages": pages, "processor": processor, "cache_bytes": caches, "runs": []}


def check_section(section):
    """For the saved file's check: every field that the table, compare and the plot use."""
    if not isinstance(section, dict):
        raise ValueError(f"working_set is {describe(section)}, not an object")
    if section.get("pages") not in PAGE_KINDS:
        raise ValueError(f"working_set.pages is {describe(section.get('pages'))}, not \"small\" or \"huge\"")
    if "processor" in section:
        expect_count(section, "processor", "working_set", minimum=0)
    caches = expect(section, "cache_bytes", dict, "working_set")
    for level, size in caches.items():
        if level not in CACHE_LABELS or type(size) is not int or size < 1:
            raise ValueError(f"working_set.cache_bytes.{level} is {describe(size)}, not a cache size in bytes")
    if "curve_levels" in section:
        cache_levels.check_levels(section["curve_levels"], "working_set.curve_levels")
    for index, points in enumerate(expect(section, "runs", list, "working_set")):
        where = f"working_set.runs[{index}]"
        if not isinstance(points, list) or not points:
            raise ValueError(f"{where} is {describe(points)}, not a list of points")
        previous = 0
        for point in points:
            if not (isinstance(point, dict) and type(point.get("bytes")) is int and point["bytes"] > previous
                    and type(point.get("ns")) in (int, float) and 0 < point["ns"] < float("inf")
                    and point.get("pages") in PAGE_KINDS):
                raise ValueError(f"{where} holds {describe(point)}, not a point of ascending bytes, "
                                 f"positive ns and small or huge pages")
            previous = point["bytes"]


# The plot panel.

def has_curve(run):
    return bool(run.get("working_set", {}).get("runs"))


def sizes_axis(axes, smallest, largest):
    """A log-2 axis of working-set sizes, a tick at every fourfold, over a log value axis."""
    axes.set_xscale("log", base=2)
    if smallest:
        ticks = [1 << power for power in range(smallest.bit_length() - 1, largest.bit_length() + 1, 2)]
        axes.set_xticks(ticks)
        axes.set_xticklabels([size_text(tick) for tick in ticks], rotation=45, fontsize="small")
    axes.minorticks_off()
    axes.set_yscale("log")


def size_text(size):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            value = size / scale
            return f"{value:.0f} {unit}" if value == int(value) else f"{value:.1f} {unit}"
    return f"{size} B"


def panel(axes, runs, labels):
    """Latency against working-set size, one line per run of every saved run, and
    marks at the cache sizes of each machine."""
    smallest, largest = None, None
    marked = set()
    for index, (run, label) in enumerate(zip(runs, labels)):
        section = run.get("working_set")
        if not section or not section["runs"]:
            continue
        colour = f"C{index % 10}"
        for number, points in enumerate(section["runs"]):
            sizes = [point["bytes"] for point in points]
            smallest = min(sizes[0], smallest or sizes[0])
            largest = max(sizes[-1], largest or sizes[-1])
            axes.plot(sizes, [point["ns"] for point in points], color=colour, marker=".", linewidth=1,
                      alpha=0.8, label=f"{label} ({section['pages']} pages)" if number == 0 else None)
        for level, size in section["cache_bytes"].items():
            if (level, size) not in marked:
                marked.add((level, size))
                axes.axvline(size, color=colour, linestyle=":", linewidth=1)
                axes.annotate(f"{CACHE_LABELS[level]} {size_text(size)}", (size, 1), xycoords=("data", "axes fraction"),
                              rotation=90, fontsize="x-small", verticalalignment="top", horizontalalignment="right")
    sizes_axis(axes, smallest, largest)
    axes.set_xlabel("working set")
    axes.set_ylabel("latency per load (ns): lower is better")
    axes.set_title("Load latency by working-set size (Cascane)")
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(loc="lower right", fontsize="small")


def add_options(parser):
    parser.add_argument("--pages", choices=PAGE_KINDS, default="small",
                        help="the pages Cascane asks for (default small); the table and the "
                             "JSON say which it got")


PROGRAM = Program(
    name="Cascane", build_folder="working_set_latency", timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_options,
    settings=lambda options: {"pages": options.pages},
    start=lambda options, machine: new_section(
        options.pages, caches.machine_cache_sizes(processor_of(machine)), processor_of(machine)),
    steps=lambda section: [Step(arguments(section["pages"], section["processor"]))],
    step_text=lambda step: "Cascane, latency by working-set size",
    add_rows=add_rows,
    take=take_cascane,
    section="working_set",
    saved_section=lambda section: section,
    check_section=check_section,
    row_place=lambda key: 0 if key.startswith("memory_latency_") else None,
    panels=panel_where(has_curve, panel))
