"""Ravelin's cache-and-memory grid: the sizes its cells read, the grid as the table and
the page show it after the rows (read, write and copy bandwidth and Cascane's load
latency, by level), and the panel of bandwidth against each worker's working set, a
curve per mix."""
import html
import statistics

from programs import cascane
from programs.cascane_panel import CACHE_LABELS, size_mark, size_text, sizes_axis
from report.panels import Panel, plain, run_style
from report.text import layout
from results.measurements import MIB_PER_S_TO_GB_PER_S

SECTION = "bandwidth_by_size"
MIXES = ("read", "write", "nt-write", "copy", "triad", "3:1", "2:1", "1:1")
MIX_NAMES = {"read": "read", "write": "write", "copy": "copy", "3:1": "3:1 reads to writes",
             "2:1": "2:1 reads to writes", "1:1": "1:1 reads to writes", "triad": "triad",
             "nt-write": "non-temporal writes"}

# (level key, its name, the cache level it reads, or None for the largest size).
LEVELS = (("l1", "L1 data", "l1d"), ("l2", "L2", "l2"), ("l3", "L3", "l3"), ("memory", "memory", None))
CACHE_LEVELS = ("l1d", "l2", "l3")

COLUMNS = (("l1", "L1 data"), ("l2", "L2"), ("l3", "L3"), ("memory", "Memory"))
# (row name, unit, {column: row key}).
GRID_ROWS = [(name, "GB/s", {level: f"bandwidth_{level}_{mix}" for level, _ in COLUMNS})
             for name, mix in (("Read", "read"), ("Write", "write"), ("Copy", "copy"))]
GRID_ROWS.append(("Latency", "ns", dict(zip((level for level, _ in COLUMNS),
                                            (key for key, _, _ in cascane.ROWS)))))
MEANING = ("Each column a level of the memory: the L1 data cache, the L2, the L3 and main "
           "memory. Read, Write and Copy are the bandwidth of every worker together (one per "
           "processor) in GB/s, higher is better, each worker's set half of its share of that "
           "level, memory the largest set; Latency is Cascane's time of one load on one "
           "processor in ns, lower is better.")


# Which sizes the cells read.

def reading_size(sizes, target):
    """The size nearest `target` on the doubling scale, or None where the target lies
    outside the sweep."""
    if not sizes or not sizes[0] <= target <= sizes[-1]:
        return None
    return min(sizes, key=lambda size: abs(size / target - 1) if size > target else abs(target / size - 1))


def cell_sizes(cache_bytes, sharing, sizes):
    """{level key: the measured size per worker its cells read}: half of each worker's
    share of the level, the largest size for memory; a level the machine does not show,
    or whose sharers are unknown, has no cell."""
    chosen = {}
    for level, _, cache in LEVELS:
        if cache is None:
            chosen[level] = sizes[-1]
        elif cache in cache_bytes and cache in sharing:
            if (size := reading_size(sizes, cache_bytes[cache] / sharing[cache] / 2)) is not None:
                chosen[level] = size
    return chosen


# The grid.

def medians(result):
    """{row key: median} of the run's rows that have values."""
    return {m.key: m.summary.median for m in result.get("measurements", [])
            if m.summary.count}


def has_grid(result):
    return any(key.startswith("bandwidth_") for key in medians(result))


def grid_cells(result):
    """[[row name and unit, cell of each column]]: medians, "-" where a cell has none."""
    values = medians(result)
    rows = []
    for name, unit, keys in GRID_ROWS:
        scale = MIB_PER_S_TO_GB_PER_S if unit == "GB/s" else 1
        cells = [values.get(keys[level]) for level, _ in COLUMNS]
        rows.append([f"{name:<10}{unit}",
                     *("-" if value is None else f"{value * scale:.{1 if unit == 'GB/s' else 2}f}"
                       for value in cells)])
    return rows


def sizes_line(result):
    """What each column's bandwidth cells read: the size per worker and the workers."""
    section = result.get(SECTION) or {}
    runs = section.get("runs") or []
    if not runs:
        return None
    sizes = sorted({point["bytes_per_worker"] for point in runs[0]})
    chosen = cell_sizes(section["cache_bytes"], section["sharing_workers"], sizes)
    parts = []
    for level, name in COLUMNS:
        if level in chosen:
            cache = next(each for key, _, each in LEVELS if key == level)
            shared = section["sharing_workers"].get(cache, 1)
            share = f" of {size_text(section['cache_bytes'][cache])} over {shared} workers" if shared > 1 else ""
            parts.append(f"{name} {size_text(chosen[level])}{share}")
    workers = runs[0][0]["workers"]
    whose = "1 worker" if workers == 1 else f"{workers} workers, each over its own set"
    return f"Bandwidth of {whose}: " + ", ".join(parts) + "."


def grid_lines(result):
    """The grid under the table, where the run has Ravelin's cells."""
    if not has_grid(result):
        return []
    lines = [""] + layout([["Cache and memory", *(name for _, name in COLUMNS)], *grid_cells(result)],
                          right_aligned={1, 2, 3, 4})
    if line := sizes_line(result):
        lines.append(line)
    return lines + [""]


def grid_html(result):
    header = "".join(f"<th>{html.escape(name)}</th>" for _, name in COLUMNS)
    rows = [f"<tr><th>Cache and memory</th>{header}</tr>"]
    for first, *cells in grid_cells(result):
        rows.append(f"<tr><td>{html.escape(first)}</td>"
                    + "".join(f'<td class="number level-{level}">{html.escape(cell)}</td>'
                              for (level, _), cell in zip(COLUMNS, cells)) + "</tr>")
    line = sizes_line(result)
    return ("<table class=\"grid\">\n" + "\n".join(rows) + "\n</table>\n"
            + (f"<p>{html.escape(line)}</p>\n" if line else ""))


def page_section(runs, labels):
    """The grid of each run, after the table."""
    shown = [(run, label) for run, label in zip(runs, labels) if has_grid(run)]
    if not shown:
        return None
    body = "".join((f"<h3>{html.escape(label)}</h3>\n" if len(runs) > 1 else "") + grid_html(run)
                   for run, label in shown)
    return "Cache and memory", MEANING, body


# The panel.

def curves(run):
    """{mix: (sizes, GB/s)}: per size, the median over the run's Ravelin runs that
    swept the same sizes as its first."""
    runs = (run.get(SECTION) or {}).get("runs") or []
    if not runs:
        return {}
    alike = [points for points in runs
             if [(p["mix"], p["bytes_per_worker"]) for p in points]
             == [(p["mix"], p["bytes_per_worker"]) for p in runs[0]]]
    result = {}
    for index, point in enumerate(runs[0]):
        sizes, rates = result.setdefault(point["mix"], ([], []))
        sizes.append(point["bytes_per_worker"])
        rates.append(statistics.median(points[index]["mib_s"] for points in alike) * MIB_PER_S_TO_GB_PER_S)
    return result


MARKERS = ("o", "s", "^", "v", "D", "P", "X", "*")


def panel(axes, runs, labels):
    """Bandwidth against each worker's working set, a curve per mix of each run, and
    a mark at each worker's share of every cache level."""
    marked = set()
    smallest = largest = None
    for index, (run, label) in enumerate(zip(runs, labels)):
        section = run.get(SECTION) or {}
        colour, style = run_style(index)
        for number, (mix, (sizes, rates)) in enumerate(curves(run).items()):
            smallest, largest = min(sizes[0], smallest or sizes[0]), max(sizes[-1], largest or 0)
            mix_colour = f"C{MIXES.index(mix)}" if len(runs) == 1 else colour
            axes.plot(sizes, rates, color=mix_colour, linestyle=style, linewidth=1,
                      marker=MARKERS[MIXES.index(mix)], markersize=3,
                      label=plain(f"{label}, {MIX_NAMES[mix]}" if len(runs) > 1 else MIX_NAMES[mix]))
        for cache, size in section.get("cache_bytes", {}).items():
            shared = section.get("sharing_workers", {}).get(cache)
            if shared and (cache, size, shared) not in marked:
                marked.add((cache, size, shared))
                text = f"{CACHE_LABELS[cache]} {size_text(size)}" + (f" / {shared}" if shared > 1 else "")
                size_mark(axes, size / shared, text, "grey")
    sizes_axis(axes, smallest, largest)
    axes.set_xlabel("working set of each worker (marks: each worker's share of a cache)")
    axes.set_ylabel("bandwidth of all workers (GB/s), median: higher is better")
    axes.set_title("Bandwidth by working-set size (Ravelin)")
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(loc="lower left", fontsize="small")


def panels(runs, labels):
    return [Panel(panel)] if any(curves(run) for run in runs) else []
