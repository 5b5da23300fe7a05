"""Cascane in the tool: reading its CSV, the machine's cache sizes, the latency rows
named after them, the curve of every run saved beside the rows, and its plot panel.

A row reads the curve at half a level's size (per core for L1 data and L2, per group
for L3), where the working set sits well inside that level with room for everything
else a core keeps there; the memory row reads it at the largest size."""
import re
import struct
import sys

import programs
import report

HEADER = "bytes,ns_per_load,pages"
ROW = re.compile(r"([1-9][0-9]*),([0-9]+\.[0-9]{2}),(small|huge)")
PAGE_KINDS = ("small", "huge")

# (key, row name, cache level read at half its size, or None for the largest size).
ROWS = (("memory_latency_l1", "Latency, L1 data", "l1d"),
        ("memory_latency_l2", "Latency, L2", "l2"),
        ("memory_latency_l3", "Latency, L3", "l3"),
        ("memory_latency_memory", "Latency, memory", None))
CACHE_LABELS = {"l1d": "L1d", "l2": "L2", "l3": "L3"}

# Cascane runs on the processor the rows describe.
PROCESSOR = 0


def arguments(pages):
    """Cascane's arguments: no progress, since the tool takes anything on standard
    error as a fault, and huge pages when asked for."""
    return ["--quiet", "--processor", str(PROCESSOR)] + (["--pages", "huge"] if pages == "huge" else [])


def parse_cascane(stdout, end):
    """[{"bytes", "ns", "pages"}] in the order printed, which must be ascending by size."""
    rows = programs.csv_rows(stdout, end, HEADER, ROW, "bytes,ns_per_load,pages")
    if not rows:
        raise ValueError("it printed no working-set row")
    points = []
    for number, line, match in rows:
        point = {"bytes": programs.figure(match[1], f"its line {number}: the size"),
                 "ns": float(programs.figure(match[2], f"its line {number}: the latency")),
                 "pages": match[3]}
        if point["ns"] == 0:
            raise ValueError(f"its line {number}, {line!r}, is no time, and no load takes none")
        if points and point["bytes"] <= points[-1]["bytes"]:
            raise ValueError(f"its line {number}, {line!r}, does not follow a smaller size")
        points.append(point)
    return points


# The machine's cache sizes, of the processor Cascane runs on.

SIZE_TEXT = re.compile(r"([0-9]+)([KMG]?)")


def sysfs_size(text):
    match = SIZE_TEXT.fullmatch((text or "").strip())
    if not match:
        return None
    return int(match[1]) << {"": 0, "K": 10, "M": 20, "G": 30}[match[2]]


def read_text(path):
    try:
        with open(path, encoding="ascii") as file:
            return file.read()
    except (OSError, UnicodeDecodeError):
        return None


def linux_cache_sizes(processor=PROCESSOR, root="/sys/devices/system"):
    """{"l1d", "l2", "l3": bytes} of the caches sysfs shows for the processor; a level
    it does not show is left out."""
    sizes = {}
    index = 0
    while (level := read_text(f"{root}/cpu/cpu{processor}/cache/index{index}/level")) is not None:
        base = f"{root}/cpu/cpu{processor}/cache/index{index}"
        kind = (read_text(f"{base}/type") or "").strip()
        size = sysfs_size(read_text(f"{base}/size"))
        name = {("1", "Data"): "l1d", ("2", "Unified"): "l2", ("3", "Unified"): "l3"}.get((level.strip(), kind))
        if name and size:
            sizes[name] = size
        index += 1
    return sizes


ENTRY_BYTES = 32
RELATION_CACHE, CACHE_UNIFIED, CACHE_DATA = 2, 0, 2


def windows_cache_sizes(information, processor=PROCESSOR):
    """The same from the raw entries of GetLogicalProcessorInformation: the caches
    whose processor mask holds the processor."""
    sizes = {}
    for offset in range(0, len(information) - ENTRY_BYTES + 1, ENTRY_BYTES):
        mask, relationship = struct.unpack_from("<QI", information, offset)
        level, _, _, size, kind = struct.unpack_from("<BBHII", information, offset + 16)
        if relationship != RELATION_CACHE or not mask >> processor & 1 or not size:
            continue
        name = {(1, CACHE_DATA): "l1d", (2, CACHE_UNIFIED): "l2", (3, CACHE_UNIFIED): "l3"}.get((level, kind))
        if name:
            sizes[name] = size
    return sizes


def machine_cache_sizes():
    if sys.platform != "win32":
        return linux_cache_sizes()
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    length = wintypes.DWORD(0)
    kernel32.GetLogicalProcessorInformation(None, ctypes.byref(length))
    buffer = ctypes.create_string_buffer(length.value)
    if not (length.value and kernel32.GetLogicalProcessorInformation(buffer, ctypes.byref(length))):
        return {}
    return windows_cache_sizes(buffer.raw[:length.value])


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
    measurement = report.new_measurement(key, name + (" (huge pages)" if pages == "huge" else ""), "ns", "lower")
    measurement["pages"] = pages
    return measurement


def add_rows(measurement, pages):
    """Creates the rows, in table order."""
    for key, name, _ in ROWS:
        measurement(latency_measurement, key, name, pages)


def take_cascane(run, measurement, section, pages, warnings):
    """Records one run's rows and keeps its curve in `section`; returns the error or None."""
    points, error = programs.read_run(run, parse_cascane)
    rows = [measurement(latency_measurement, key, name, pages) for key, name, _ in ROWS]
    if points is None:
        for row in rows:
            report.record(row, error=error)
        return error
    section["runs"].append(points)
    chosen = reading_sizes(section["cache_bytes"], points)
    ns_of = {point["bytes"]: point["ns"] for point in points}
    for (key, _, _), row in zip(ROWS, rows):
        report.record(row, value=ns_of[chosen[key]] if key in chosen else None)
    granted = {point["pages"] for point in points}
    if pages == "huge" and granted != {"huge"}:
        note = "Cascane asked for huge pages and got small pages; its rows are of small pages."
        if note not in warnings:
            warnings.append(note)
    return None


def new_section(pages, caches):
    """The JSON's record of the curves: the pages asked for, the cache sizes the rows
    were read by, and each run's points."""
    return {"pages": pages, "cache_bytes": caches, "runs": []}


def check_section(section, expect, describe):
    """For the saved file's check: every field that the table, compare and the plot use."""
    if section.get("pages") not in PAGE_KINDS:
        raise ValueError(f"working_set.pages is {describe(section.get('pages'))}, not \"small\" or \"huge\"")
    caches = expect(section, "cache_bytes", dict, "working_set")
    for level, size in caches.items():
        if level not in CACHE_LABELS or type(size) is not int or size < 1:
            raise ValueError(f"working_set.cache_bytes.{level} is {describe(size)}, not a cache size in bytes")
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
    axes.set_xscale("log", base=2)
    if smallest:
        ticks = [1 << power for power in range(smallest.bit_length() - 1, largest.bit_length() + 1, 2)]
        axes.set_xticks(ticks)
        axes.set_xticklabels([size_text(tick) for tick in ticks], rotation=45, fontsize="small")
    axes.minorticks_off()
    axes.set_yscale("log")
    axes.set_xlabel("working set")
    axes.set_ylabel("latency per load (ns): lower is better")
    axes.set_title("Load latency by working-set size (Cascane)")
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(loc="lower right", fontsize="small")
