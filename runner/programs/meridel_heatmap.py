"""Meridel's two heatmaps of a run, latency and read bandwidth, processor nodes as
rows and memory nodes as columns, each cell the median over the run's Meridel runs
with its value in it: panels of the picture, and a part of the page of their own
with the machine record's node distance table beside them."""
import html
import statistics

from report import heatmap
from report.panels import Panel
from results.measurements import MIB_PER_S_TO_GB_PER_S

MEANING = ("Rows are the nodes whose processors load, columns the nodes whose memory "
           "they load from; the diagonal is each node on its own memory (local), every "
           "other cell remote. Latency: lower is better; read bandwidth: higher is better. "
           "A red frame marks a cell whose memory lay partly on other nodes (misplaced). "
           "The distance table is the one the firmware gives the system, 10 for a node's "
           "own memory: the larger, the further.")

# Below this share of its pages on its node, a cell measured some other node's memory
# as well.
LEAST_PAGES_ON_NODE = 0.95
# (field, title, the colour bar's label, the factor to its unit, the cell's format, unit).
KINDS = (("latency_ns", "NUMA latency", "load latency (ns): lower is better", 1, "{:.0f}", "ns"),
         ("read_mib_s", "NUMA read bandwidth", "read bandwidth (GB/s): higher is better",
          MIB_PER_S_TO_GB_PER_S, "{:.1f}", "GB/s"))


def matrix_of(run):
    """(processor nodes, memory nodes, {(processor node, memory node): the median
    latency and bandwidth and the least share of pages on its node}, runs taken) over
    the Meridel runs that measured the same cells as the first; None without any."""
    records = run.get("numa_matrix") or []
    if not records:
        return None
    schedule = [(cell["processor_node"], cell["memory_node"]) for cell in records[0]["cells"]]
    alike = [record["cells"] for record in records
             if [(c["processor_node"], c["memory_node"]) for c in record["cells"]] == schedule]
    cells = {}
    for index, place in enumerate(schedule):
        taken = [each[index] for each in alike]
        cells[place] = {"latency_ns": statistics.median(c["latency_ns"] for c in taken),
                        "read_mib_s": statistics.median(c["read_mib_s"] for c in taken),
                        "pages_on_node": min(c["pages_on_node"] for c in taken)}
    return (sorted({row for row, _ in schedule}), sorted({column for _, column in schedule}),
            cells, len(alike))


def is_misplaced(cell):
    return cell["pages_on_node"] < LEAST_PAGES_ON_NODE


def runs_text(count):
    return f"{count} {'run' if count == 1 else 'runs'}"


def grid(matrix, field, factor):
    """The cells' values of a field in rows of processor nodes, in the kind's unit."""
    rows, columns, cells, _ = matrix
    return [[cells[row, column][field] * factor if (row, column) in cells else None
             for column in columns] for row in rows]


def marked(matrix):
    rows, columns, cells, _ = matrix
    return {(rows.index(row), columns.index(column)) for (row, column), cell in cells.items()
            if is_misplaced(cell)}


def labels(matrix):
    rows, columns, _, _ = matrix
    # A memory node without processors (CXL, HBM) says so, since it has no local cell.
    return ([f"node {row}" for row in rows],
            [f"node {column}" + ("" if column in rows else "\n(memory only)")
             for column in columns])


def draw_panel(axes, matrix, kind, label):
    field, title, colour_label, factor, form, _ = kind
    row_labels, column_labels = labels(matrix)
    heatmap.draw(axes, grid(matrix, field, factor), row_labels, column_labels, form.format,
                 colour_label, marked(matrix))
    axes.set_xlabel("memory node")
    axes.set_ylabel("processor node")
    frame = "; red frame: misplaced" if marked(matrix) else ""
    axes.set_title(f"{title} (Meridel), {label}\nmedian of {runs_text(matrix[3])} per cell"
                   f"{frame}")


def panels(runs, run_labels):
    """The two heatmaps of each run with a matrix, side by side; the page shows its
    own, which name each cell on hover."""
    drawn = []
    for run, label in zip(runs, run_labels):
        matrix = matrix_of(run)
        if matrix is None:
            continue
        drawn += [Panel(lambda axes, _runs, _labels, matrix=matrix, kind=kind, label=label:
                        draw_panel(axes, matrix, kind, label), height=4.5, in_page_figure=False)
                  for kind in KINDS]
    return drawn


def cell_title(matrix, row, column):
    rows, columns, cells, _ = matrix
    cell = cells.get((rows[row], columns[column]))
    if cell is None:
        return f"processors of node {rows[row]}, memory of node {columns[column]}: not measured"
    misplaced = ", misplaced" if is_misplaced(cell) else ""
    return (f"processors of node {rows[row]}, memory of node {columns[column]}: "
            f"{cell['latency_ns']:.2f} ns, {cell['read_mib_s']:.0f} MiB/s, "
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


def run_part(run, label):
    matrix = matrix_of(run)
    row_labels, column_labels = labels(matrix)
    column_labels = [text.replace("\n", " ") for text in column_labels]
    maps = []
    for field, title, colour_label, factor, form, unit in KINDS:
        text = form.format
        values = grid(matrix, field, factor)
        low, high = heatmap.value_range(values)
        maps.append(f"<div><h4>{html.escape(title)} ({unit})</h4>\n"
                    + heatmap.svg(values, row_labels, column_labels, text,
                                  lambda row, column: cell_title(matrix, row, column),
                                  f"{title}, {label}", marked(matrix))
                    + f"\n<p>{scale_text(text(low), text(high), unit)}; "
                      f"{colour_label.split(': ')[1]}.</p></div>")
    return (f"<h3>{html.escape(label)}: median of {runs_text(matrix[3])} per cell</h3>\n"
            f"<div style=\"display: flex; flex-wrap: wrap; gap: 2em; align-items: flex-start\">\n"
            + "\n".join(maps) + "\n" + distance_table(run["machine"]) + "\n</div>")


def page_section(runs, run_labels):
    parts = [run_part(run, label) for run, label in zip(runs, run_labels) if matrix_of(run)]
    if not parts:
        return None
    return "NUMA matrices", MEANING, "\n".join(parts)
