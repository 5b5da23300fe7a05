"""Cascane, latency by working-set size: reading its CSV, the latency rows named
after the machine's caches, the curve of every run saved beside the rows
(`working_set`), and its panel.

A row reads the curve at half a level's size (per core for L1 data and L2, per group
for L3), where the working set sits well inside that level with room for everything
else a core keeps there; the memory row reads it at the largest size. The chain keeps
Cascane's TLB locality, as the field's memory latency does; one more run of the
largest size, random over the whole set, gives what address translation adds to each
load there. With `--pages both` each round walks small and huge pages."""
import dataclasses
import json
import re

from machine import caches, numbering
from programs import cache_levels, declarations, output
from programs.program import Step
from programs.cascane_panel import CACHE_LABELS, has_curve, panel, size_text
from programs.pages import ASKED_PAGES, HUGE, PAGE_KINDS, huge_pages_refused, kinds_asked, row_name
from report.panels import panel_where
from results import measurements
from results.checking import describe, expect, expect_count

DECLARATION = declarations.named("Cascane")
HEADER = DECLARATION.csv_header
ROW = DECLARATION.row()
UNIT = DECLARATION.unit("ns_per_load")
# Under --memory-node the header and each row end, before any disturbed end, in the
# share of the set's pages on that node.
with open(DECLARATION.path, encoding="utf-8") as declared:
    MEMORY_NODE_END = json.load(declared)["output"]["memory_node_end"]
MEMORY_NODE_HEADER = HEADER + MEMORY_NODE_END["csv_header"]
MEMORY_NODE_ROW = re.compile(DECLARATION.csv_row + MEMORY_NODE_END["csv_row"] + output.DISTURBED_END)

# (key, row name, cache level read at half its size, or None for the largest size).
ROWS = (("memory_latency_l1", "Latency, L1 data", "l1d"),
        ("memory_latency_l2", "Latency, L2", "l2"),
        ("memory_latency_l3", "Latency, L3", "l3"),
        ("memory_latency_memory", "Latency, memory", None))
TRANSLATION = ("memory_address_translation", "Address translation, per load")
PAGE_WALKS = ("memory_latency_page_walks", "Latency, memory, small minus huge pages")
ROW_KEYS = [key for key, _, _ in ROWS] + [TRANSLATION[0], PAGE_WALKS[0]]
# Random over the whole set: every load a TLB miss once the set is past what it maps.
WHOLE_SET = ["--tlb-locality", "0"]

# Cascane runs on the processor the rows describe: processor 0 where the tool may use it,
# else the first it may use (under taskset or in a cpuset), whose caches are read; the
# record and sysfs name it by Linux's number, Cascane's --processor by the programs'.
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
    """[{"bytes", "ns", "pages"}] in the order printed, which must be ascending by size;
    a size whose walk never had its processor to itself also has its `disturbed` share,
    and a run under --memory-node gives each its `pages_on_node`."""
    on_node = stdout.startswith(MEMORY_NODE_HEADER.encode("ascii") + end)
    header, row = (MEMORY_NODE_HEADER, MEMORY_NODE_ROW) if on_node else (HEADER, ROW)
    rows = output.csv_rows(stdout, end, header, row, header)
    if not rows:
        raise ValueError("it printed no working-set row")
    points = []
    for number, line, match in rows:
        point = {"bytes": output.figure(match[1], f"its line {number}: the size"),
                 "ns": float(output.figure(match[2], f"its line {number}: the latency")),
                 "pages": match[3]}
        if on_node:
            point["pages_on_node"] = float(match[4])
            if point["pages_on_node"] > 1:
                raise ValueError(f"its line {number}, {line!r}, has more than all of its set's pages on the node")
        if match[4 + on_node] is not None:
            point["disturbed"] = output.disturbed_share(match[4 + on_node])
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


def latency_measurement(key, name, pages, beside_small=False):
    """A row of Cascane; a row of huge pages beside small ones has a key of its own."""
    return measurements.new_measurement(key + (HUGE if beside_small else ""),
                                        row_name(name, pages), UNIT, "lower", pages=pages)


def translation_measurement(pages):
    """The whole-set walk less the local one: a difference of two walks."""
    return dataclasses.replace(latency_measurement(*TRANSLATION, pages), difference=True)


def page_kinds(section):
    """The pages of each round's walks, in the order run."""
    return kinds_asked(section["pages"])


def add_rows(section, row):
    """Creates the rows, in table order."""
    both = section["pages"] == "both"
    for pages in page_kinds(section):
        for key, name, _ in ROWS:
            row(latency_measurement, key, name, pages, both and pages == "huge")
    row(translation_measurement, page_kinds(section)[0])
    if both:
        row(measurements.new_difference, *PAGE_WALKS)


def step_kind(step):
    """"translation" for the whole-set walk, else the pages the walk asked for."""
    if "--tlb-locality" in step.arguments:
        return "translation"
    return "huge" if "huge" in step.arguments else "small"


def take_cascane(run, step, section, row, warnings):
    """Records one run's rows and keeps its curve in `section`; returns the error or None."""
    kind = page_kinds(section)[0] if step is None else step_kind(step)
    if kind == "translation":
        section["last_taken"] = None
        return take_translation(run, section, row)
    both = section["pages"] == "both"
    pages = kind if both else section["pages"]
    points, error = output.read_run(run, parse_cascane)
    rows = [row(latency_measurement, key, name, pages, both and pages == "huge") for key, name, _ in ROWS]
    curves = "huge_runs" if both and pages == "huge" else "runs"
    section["taken"][curves].append(error if points is None else None)
    section["last_taken"] = curves
    if points is None:
        read_rows(section, rows, curves)
        section["latest"][pages] = None
        return error
    section[curves].append(points)
    refused = pages == "huge" and {point["pages"] for point in points} != {"huge"}
    if refused and both:
        # Beside the small pages' rows, a small-page figure would pass for a huge one.
        for each in rows:
            measurements.revise(each, not_measured=huge_pages_refused(section.get("machine", {})))
    read_levels(section, warnings)
    read_rows(section, rows, curves)
    caches = cache_levels.reading_caches(section["curve_levels"]) if "curve_levels" in section else section["cache_bytes"]
    read = set(reading_sizes(caches, points).values())
    for point in points:
        if point["bytes"] in read and "disturbed" in point and not (refused and both):
            note = output.disturbed_note("Cascane", f"walk of {size_text(point['bytes'])}", point["disturbed"])
            if note not in warnings:
                warnings.append(note)
    section["latest"][pages] = None if refused and both else points[-1]
    if pages == page_kinds(section)[0]:
        # The whole-set walk of this round measures the size this walk ended at.
        section["translation_arguments"][:] = arguments(pages, section["program_processor"]) + WHOLE_SET + [
            "--from", str(points[-1]["bytes"]), "--to", str(points[-1]["bytes"])]
    if both:
        record_page_walks(section, row)
    elif refused:
        note = "Cascane asked for huge pages and got small pages; its rows are of small pages."
        if note not in warnings:
            warnings.append(note)
    return None


def read_levels(section, warnings):
    """Judges the levels on the median of every small-page curve so far (or of the
    pages asked for alone), so that one disturbed run cannot move them."""
    if section["runs"]:
        section["curve_levels"] = cache_levels.compared_levels(
            section["cache_bytes"], cache_levels.median_curve(section["runs"]))
        warnings[:] = [note for note in warnings if not note.startswith(cache_levels.NOTE_START)]
        warnings += cache_levels.disagreement_notes(
            section["curve_levels"], {level: name for _, name, level in ROWS if level}, CACHE_LABELS, size_text)


def read_rows(section, rows, curves="runs"):
    """Gives the rows of `curves` (in the order of ROWS) the repeats read from every
    run so far, in place of those they had: the levels may have moved since."""
    repeats = derived_repeats(section, curves, section["taken"][curves], section["watched"][curves])
    for (key, _, _), each in zip(ROWS, rows):
        measurements.revise(each, repeats=tuple(repeats[key]))


def derived_repeats(section, curves, errors, watched=()):
    """{key: its repeats} of the rows of ROWS, read from the saved curves of `curves`
    alone by the saved levels, a repeat for each of the runs whose `errors` are given
    (None for a run whose curve was kept, in order), marked disturbed where the run's
    `watched` says another program had its processor. A curve of huge pages beside
    small ones that got small pages gives no value; a row read at a disturbed size is
    marked so."""
    caches = (cache_levels.reading_caches(section["curve_levels"]) if "curve_levels" in section
              else section["cache_bytes"])
    repeats = {key: [] for key, _, _ in ROWS}
    kept = iter(section[curves])
    for index, error in enumerate(errors):
        busy = index < len(watched) and watched[index]
        if error is not None:
            for made in repeats.values():
                made.append(measurements.repeat(error=error, watched=busy))
            continue
        points = next(kept)
        chosen = reading_sizes(caches, points)
        refused = curves == "huge_runs" and any(point["pages"] != "huge" for point in points)
        by_size = {point["bytes"]: point for point in points}
        for key, made in repeats.items():
            point = None if refused else by_size.get(chosen.get(key))
            made.append(measurements.repeat(value=None if point is None else point["ns"], watched=busy,
                                            disturbed=point is not None and "disturbed" in point))
    return repeats


def watched(section, disturbed):
    """Keeps whether the watch found the latency walk just taken disturbed."""
    if section["last_taken"] is not None:
        section["watched"][section["last_taken"]].append(disturbed)


def record_page_walks(section, row):
    """The memory row of small pages less that of huge ones, once a round has both."""
    if "huge" not in section["latest"]:
        return
    small, huge = section["latest"].get("small"), section["latest"].pop("huge")
    walks = row(measurements.new_difference, *PAGE_WALKS)
    if huge is None and small is not None:
        measurements.revise(walks, not_measured=huge_pages_refused(section.get("machine", {})))
    comparable = small is not None and huge is not None and small["bytes"] == huge["bytes"]
    measurements.record(walks, value=round(small["ns"] - huge["ns"], 2) if comparable else None,
                        disturbed=comparable and ("disturbed" in small or "disturbed" in huge),
                        walk_ns=small["ns"] if comparable else None)


def take_translation(run, section, row):
    """The whole-set walk of the largest size: what it takes beyond the local walk of
    the same size and pages in the same round."""
    measurement = row(translation_measurement, page_kinds(section)[0])
    points, error = output.read_run(run, parse_cascane)
    if points is None:
        measurements.record(measurement, error=error)
        return error
    walk, local = points[-1], section["latest"].get(page_kinds(section)[0])
    section["translation"].append(walk)
    if local is None or local["bytes"] != walk["bytes"]:
        measurements.record(measurement)
        return None
    measurements.record(measurement, value=round(walk["ns"] - local["ns"], 2),
                        disturbed="disturbed" in walk or "disturbed" in local, walk_ns=walk["ns"])
    return None


def new_section(pages, caches, processor=0, machine=None):
    """The JSON's record of the curves: the pages asked for, the processor run on and
    the sizes of its caches, which the rows were read by, each run's points (of huge
    pages beside small ones in `huge_runs`), and each whole-set walk of the largest
    size (`translation`)."""
    section = {"pages": pages, "processor": processor, "cache_bytes": caches, "runs": [],
               "translation": [],
               # Not saved: what the round's later runs need of its earlier ones, and
               # of every walk of `runs` and `huge_runs` so far its error (None where its
               # curve is kept) and whether the watch found it disturbed.
               "machine": machine or {}, "latest": {}, "last_taken": None,
               "taken": {"runs": [], "huge_runs": []}, "watched": {"runs": [], "huge_runs": []},
               "program_processor": numbering.programs_number(processor)}
    section["translation_arguments"] = arguments(page_kinds(section)[0], section["program_processor"]) + WHOLE_SET
    if pages == "both":
        section["huge_runs"] = []
    return section


SAVED_FIELDS = ("pages", "processor", "cache_bytes", "curve_levels", "runs", "huge_runs", "translation")


def saved_section(section):
    return {field: section[field] for field in SAVED_FIELDS if field in section}


def round_steps(section):
    """Each round's walks: every kind of pages, then the whole-set walk."""
    return [Step(arguments(pages, section["program_processor"])) for pages in page_kinds(section)] + [
        Step(section["translation_arguments"])]


def step_text(step):
    kind = step_kind(step)
    if kind == "translation":
        return "Cascane, address translation at the largest size"
    return "Cascane, latency by working-set size" + (", huge pages" if kind == "huge" else "")


def check_points(points, where):
    if not isinstance(points, list) or not points:
        raise ValueError(f"{where} is {describe(points)}, not a list of points")
    previous = 0
    for point in points:
        if not (isinstance(point, dict) and type(point.get("bytes")) is int and point["bytes"] > previous
                and type(point.get("ns")) in (int, float) and 0 < point["ns"] < float("inf")
                and point.get("pages") in PAGE_KINDS
                and ("disturbed" not in point or output.is_share(point["disturbed"]))):
            raise ValueError(f"{where} holds {describe(point)}, not a point of ascending bytes, "
                             f"positive ns, small or huge pages and maybe a disturbed share")
        previous = point["bytes"]


def check_section(section):
    """For the saved file's check: every field that the table, compare and the plot use."""
    if not isinstance(section, dict):
        raise ValueError(f"working_set is {describe(section)}, not an object")
    if section.get("pages") not in ASKED_PAGES:
        raise ValueError(f"working_set.pages is {describe(section.get('pages'))}, not \"small\", "
                         f"\"huge\" or \"both\"")
    if "processor" in section:
        expect_count(section, "processor", "working_set", minimum=0)
    caches = expect(section, "cache_bytes", dict, "working_set")
    for level, size in caches.items():
        if level not in CACHE_LABELS or type(size) is not int or size < 1:
            raise ValueError(f"working_set.cache_bytes.{level} is {describe(size)}, not a cache size in bytes")
    if "curve_levels" in section:
        cache_levels.check_levels(section["curve_levels"], "working_set.curve_levels")
    for field in ("runs", "huge_runs"):
        if field in section or field == "runs":
            for index, points in enumerate(expect(section, field, list, "working_set")):
                check_points(points, f"working_set.{field}[{index}]")
    if "translation" in section:
        walks = expect(section, "translation", list, "working_set")
        for index, walk in enumerate(walks):
            check_points([walk], f"working_set.translation[{index}]")


def add_options(parser):
    parser.add_argument("--pages", choices=ASKED_PAGES, default="small",
                        help="the pages Cascane and Meridel ask for (default small), or "
                             "both in each round, with what huge pages save each load; the "
                             "table and the JSON say which they got")


def is_own_row(key):
    return key in ROW_KEYS or key.endswith(HUGE) and key[:-len(HUGE)] in ROW_KEYS


PROGRAM = declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_options,
    settings=lambda options: {"pages": options.pages},
    start=lambda options, machine: new_section(
        options.pages, caches.machine_cache_sizes(processor_of(machine)), processor_of(machine), machine),
    steps=round_steps,
    step_text=step_text,
    pinned=lambda section, step: [section["program_processor"]],
    add_rows=add_rows,
    take=take_cascane,
    watched=watched,
    saved_section=saved_section,
    check_section=check_section,
    # In the order add_rows made them.
    row_place=lambda key: 0 if is_own_row(key) else None,
    panels=panel_where(has_curve, panel))

# Its other records, the loads from another core's cache and the loads in flight, made
# of this one's parts.
from programs.cascane_owner import CACHE_TO_CACHE  # noqa: E402
from programs.cascane_chains import PARALLEL_LOADS  # noqa: E402
