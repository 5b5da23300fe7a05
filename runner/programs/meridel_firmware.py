"""Meridel's cells beside the figures the firmware publishes for them (ACPI HMAT, kept
in the machine record's `numa.access`, machine/firmware_numa.py): for each memory node
the firmware describes, the cell from each of its nearest initiators, its measured
latency and read bandwidth beside the firmware's read latency and read bandwidth.
Shown under the console's table and beside the page's NUMA matrices."""

from report import heatmap

# The firmware's bandwidth is in MB/s (10^6 bytes a second), Meridel's in MiB/s.
MB_PER_S_TO_MIB_PER_S = 1e6 / (1 << 20)
HEADINGS = ("latency ns", "firmware ns", "read MiB/s", "firmware MiB/s")


def firmware_figure(figures, field, factor=1):
    value = figures.get(field)
    return None if value is None else value * factor


def pairs(matrix, machine):
    """[(processor node, memory node, [measured ns, firmware ns, measured MiB/s,
    firmware MiB/s])] of the cells of `matrix` (meridel_heatmap.matrix_of) whose memory
    node the firmware describes, from its initiators; a figure not given is None. Empty
    without both."""
    access = ((machine or {}).get("numa") or {}).get("access") or {}
    if matrix is None or not access:
        return []
    cells = matrix[2]
    found = []
    for memory_node, figures in sorted(access.items(), key=lambda item: int(item[0])):
        for initiator in figures.get("initiators", []):
            cell = cells.get((initiator, int(memory_node)))
            if cell is None:
                continue
            found.append((initiator, int(memory_node),
                          [cell["latency_ns"], firmware_figure(figures, "read_latency_ns"), cell["bandwidth_mib_s"],
                           firmware_figure(figures, "read_bandwidth_mb_s", MB_PER_S_TO_MIB_PER_S)]))
    return found


def shown(values):
    texts = []
    for index, value in enumerate(values):
        texts.append("-" if value is None else f"{value:.2f}" if index < 2 else f"{value:.0f}")
    return texts


def table_lines(matrix, machine):
    """The console's lines: a cell a line, measured beside the firmware's; none where
    the run has no cell the firmware describes."""
    found = pairs(matrix, machine)
    if not found:
        return []
    lines = ["", "NUMA cells beside the firmware's figures (HMAT, read):",
             f"{'processors of node, memory of node':36}" + "".join(f"{heading:>16}" for heading in HEADINGS)]
    for processor_node, memory_node, values in found:
        lines.append(f"{f'node {processor_node}, node {memory_node}':36}"
                     + "".join(f"{text:>16}" for text in shown(values)))
    return lines


def page_table(matrix, machine):
    """The page's table of the same cells, or an empty string."""
    found = pairs(matrix, machine)
    if not found:
        return ""
    return ("<div><h4>Beside the firmware's figures (HMAT, read)</h4>\n" + heatmap.labelled_table(
        [shown(values) for _, _, values in found],
        [f"node {p} to node {m}" for p, m, _ in found], HEADINGS, corner="processors to memory")
        + "</div>")
