"""Meridel's two heatmaps of a run, latency and read bandwidth, processor nodes as
rows and memory nodes as columns, each cell the median over the run's Meridel runs
with its value in it, a third of the latency on huge pages where the run had Meridel
on huge pages beside small ones, and one of the bandwidth of each other traffic its
streams moved (--mixes): panels of the picture, and a part of the page
of their own with the machine record's node distance table beside them."""
import html
import statistics

from programs import meridel_firmware
from programs.meridel_cells import bandwidth_of, traffic_of
from report import heatmap
from report.panels import Panel
from results.measurements import MIB_PER_S_TO_GB_PER_S

MEANING = ("Rows are the nodes whose processors load, columns the nodes whose memory "
           "they load from; the diagonal is each node on its own memory (local), every "
           "other cell remote. Latency: lower is better; bandwidth: higher is better, every "
           "load and store counted once. "
           "A red frame marks a cell whose memory lay partly on other nodes (misplaced). "
           "A grey cell on huge pages is one whose region got small pages. "
           "The distance table is the one the firmware gives the system, 10 for a node's "
           "own memory: the larger, the further.")

# Below this share of its pages on its node, a cell measured some other node's memory
# as well.
LEAST_PAGES_ON_NODE = 0.95
# The mark of a row made of such a cell.
MISPLACED = "misplaced"
# (field, title, the colour bar's label, the factor to its unit, the cell's format, unit).
LATENCY = ("latency_ns", "NUMA latency", "load latency (ns): lower is better", 1, "{:.0f}", "ns")


def bandwidth_kind(traffic):
    return ("bandwidth_mib_s", f"NUMA {traffic} bandwidth", f"{traffic} bandwidth (GB/s): higher is better",
            MIB_PER_S_TO_GB_PER_S, "{:.1f}", "GB/s")


KINDS = (LATENCY, bandwidth_kind("read"))


def other_traffics(run):
    """The traffic other than reads of the run's Meridel runs, in the order run."""
    found = [traffic_of(record["cells"][0]) for record in run.get("numa_matrix") or [] if record["cells"]]
    return [traffic for index, traffic in enumerate(found) if traffic != "read" and traffic not in found[:index]]


def matrix_of(run, pages="small", traffic="read"):
    """(processor nodes, memory nodes, {(processor node, memory node): the median
    latency and bandwidth, the least share of pages on its node and "huge" where every
    run's region got huge pages}, runs taken, `pages`) over the Meridel runs of
    `traffic` that asked for those pages and measured the same cells as the first; None
    without any."""
    # Runs saved before Meridel's pages or its traffic were recorded are of small pages
    # and reads.
    records = [record for record in run.get("numa_matrix") or []
               if record.get("pages", "small") == pages and record.get("traffic", "read") == traffic]
    if not records:
        return None
    schedule = [(cell["processor_node"], cell["memory_node"]) for cell in records[0]["cells"]]
    alike = [record["cells"] for record in records
             if [(c["processor_node"], c["memory_node"]) for c in record["cells"]] == schedule]
    cells = {}
    for index, place in enumerate(schedule):
        taken = [each[index] for each in alike]
        cells[place] = {"latency_ns": statistics.median(c["latency_ns"] for c in taken),
                        "bandwidth_mib_s": statistics.median(bandwidth_of(c) for c in taken),
                        "pages_on_node": min(c["pages_on_node"] for c in taken),
                        "pages": "huge" if all(c.get("pages") == "huge" for c in taken) else "small"}
    return (sorted({row for row, _ in schedule}), sorted({column for _, column in schedule}),
            cells, len(alike), pages)


def maps_of(run):
    """[(matrix, kind)] of the heatmaps a run has: latency and bandwidth of small pages,
    and the latency of huge pages beside them, or both of huge pages alone; then the
    bandwidth of each other traffic."""
    small, huge = matrix_of(run, "small"), matrix_of(run, "huge")
    if small is None:
        maps = [(huge, kind) for kind in KINDS] if huge else []
    else:
        maps = [(small, kind) for kind in KINDS] + ([(huge, LATENCY)] if huge else [])
    for traffic in other_traffics(run):
        mixed = matrix_of(run, "small", traffic) or matrix_of(run, "huge", traffic)
        if mixed is not None:
            maps.append((mixed, bandwidth_kind(traffic)))
    return maps


def pages_text(matrix):
    return " on huge pages" if matrix[4] == "huge" else ""


def is_misplaced(cell):
    return cell["pages_on_node"] < LEAST_PAGES_ON_NODE


def runs_text(count):
    return f"{count} {'run' if count == 1 else 'runs'}"


def grid(matrix, field, factor):
    """The cells' values of a field in rows of processor nodes, in the kind's unit."""
    rows, columns, cells, _, pages = matrix
    return [[cells[row, column][field] * factor
             if (row, column) in cells and cells[row, column]["pages"] == pages else None
             for column in columns] for row in rows]


def marked(matrix):
    rows, columns, cells, _, _ = matrix
    return {(rows.index(row), columns.index(column)) for (row, column), cell in cells.items()
            if is_misplaced(cell)}


def processor_nodes(machine):
    """The NUMA nodes that have processors by the machine record, or None where it
    does not list its nodes (Windows)."""
    nodes = (machine.get("numa") or {}).get("nodes")
    if not nodes:
        return None
    return {node["node"] for node in nodes if node.get("processors")}


def labels(matrix, machine):
    rows, columns, _, _, _ = matrix
    # A memory node without processors (CXL, HBM) says so, since it has no local cell;
    # the record tells, not which rows ran (an affinity may leave out some nodes).
    with_processors = processor_nodes(machine)
    return ([f"node {row}" for row in rows],
            [f"node {column}" + ("\n(memory only)" if with_processors is not None
                                 and column not in with_processors else "")
             for column in columns])


def draw_panel(axes, matrix, kind, label, machine):
    field, title, colour_label, factor, form, _ = kind
    row_labels, column_labels = labels(matrix, machine)
    heatmap.draw(axes, grid(matrix, field, factor), row_labels, column_labels, form.format,
                 colour_label, marked(matrix))
    axes.set_xlabel("memory node")
    axes.set_ylabel("processor node")
    frame = "; red frame: misplaced" if marked(matrix) else ""
    axes.set_title(f"{title} (Meridel){pages_text(matrix)}, {label}\nmedian of {runs_text(matrix[3])} per cell"
                   f"{frame}")


def panels(runs, run_labels):
    """The heatmaps of each run with a matrix, side by side; the page shows its own,
    which name each cell on hover."""
    # Turned column labels take room below the cells.
    return [Panel(lambda axes, _runs, _labels, matrix=matrix, kind=kind, label=label,
                  machine=run.get("machine") or {}: draw_panel(axes, matrix, kind, label, machine),
                  height=5.5 if heatmap.labels_turned(labels(matrix, run.get("machine") or {})[1]) else 4.5,
                  in_page_figure=False)
            for run, label in zip(runs, run_labels) for matrix, kind in maps_of(run)]


def cell_title(matrix, row, column):
    rows, columns, cells, _, pages = matrix
    cell = cells.get((rows[row], columns[column]))
    if cell is None:
        return f"processors of node {rows[row]}, memory of node {columns[column]}: not measured"
    if cell["pages"] != pages:
        return (f"processors of node {rows[row]}, memory of node {columns[column]}: no huge "
                f"pages could be had, the region got small pages")
    misplaced = ", misplaced" if is_misplaced(cell) else ""
    return (f"processors of node {rows[row]}, memory of node {columns[column]}: "
            f"{cell['latency_ns']:.2f} ns, {cell['bandwidth_mib_s']:.0f} MiB/s, "
            f"{cell['pages_on_node']:.3f} of the pages on node {columns[column]}{misplaced}")


def scale_text(low, high, unit):
    if low == high:
        return f"Every cell {low} {unit}"
    return f"Colour: {low} (dark) to {high} {unit} (light)"


def distance_table(machine):
    numa = machine.get("numa") or {}
    nodes, distances = numa.get("nodes"), numa.get("distances")
    if not nodes or not distances or len(nodes) != len(distances):
        return "<p>The machine record has no node distance table.</p>"
    names = [f"node {node.get('node')}" for node in nodes]
    return "<div><h4>Node distances</h4>\n" + heatmap.labelled_table(
        distances, names, names, corner="from \\ to") + "</div>"


def map_part(matrix, kind, label, machine):
    field, title, colour_label, factor, form, unit = kind
    title += pages_text(matrix)
    row_labels, column_labels = labels(matrix, machine)
    column_labels = [text.replace("\n", " ") for text in column_labels]
    text = form.format
    values = grid(matrix, field, factor)
    span = heatmap.value_range(values)
    scale = scale_text(text(span[0]), text(span[1]), unit) if span else "No cell has a value"
    return (f"<div><h4>{html.escape(title)} ({unit})</h4>\n"
            + heatmap.svg(values, row_labels, column_labels, text,
                          lambda row, column: cell_title(matrix, row, column),
                          f"{title}, {label}", marked(matrix))
            + f"\n<p>{scale}; {colour_label.split(': ')[1]}.</p></div>")


def run_part(run, label):
    shown = maps_of(run)
    maps = [map_part(matrix, kind, label, run.get("machine") or {}) for matrix, kind in shown]
    return (f"<h3>{html.escape(label)}: median of {runs_text(shown[0][0][3])} per cell</h3>\n"
            f"<div style=\"display: flex; flex-wrap: wrap; gap: 2em; align-items: flex-start\">\n"
            + "\n".join(maps) + "\n" + distance_table(run["machine"])
            + meridel_firmware.page_table(matrix_of(run) or matrix_of(run, "huge"), run["machine"])
            + "\n</div>")


def page_section(runs, run_labels):
    parts = [run_part(run, label) for run, label in zip(runs, run_labels) if maps_of(run)]
    if not parts:
        return None
    return "NUMA matrices", MEANING, "\n".join(parts)
