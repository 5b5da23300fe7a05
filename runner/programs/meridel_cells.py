"""Meridel's cells: its CSV read by its contract, and the saved record of every run's
cells (`numa_matrix`) checked when a saved run is loaded. A cell is a processor node
(its row) against a memory node (its column), with the traffic its streams moved, the
pages its region got and, where its latency walk or a stream never had its processor
to itself, the least share of the time it ran (`disturbed`).

Runs saved before Meridel streamed other traffic than reads hold cells without
`traffic` and with `read_mib_s` for `bandwidth_mib_s`: traffic_of and bandwidth_of
read either form."""
from programs import declarations, output
from programs.pages import PAGE_KINDS
from results.checking import describe, expect, is_number, run_records

DECLARATION = declarations.named("Meridel")
HEADER = DECLARATION.csv_header
ROW = DECLARATION.row()
NUMBER_FIELDS = ("processor_node", "memory_node", "latency_ns", "bandwidth_mib_s", "pages_on_node")
TRAFFICS = ("read", "write", "nt-write", "copy", "3:1", "2:1", "1:1")
# The field of the bandwidth in cells saved before the traffic was.
OLD_BANDWIDTH = "read_mib_s"


def traffic_of(cell):
    return cell.get("traffic", "read")


def bandwidth_of(cell):
    return cell["bandwidth_mib_s"] if "bandwidth_mib_s" in cell else cell[OLD_BANDWIDTH]


def parse_meridel(stdout, end, complete=True):
    """The cells of Meridel's CSV in the order run, as records named by its columns;
    raises ValueError where the output breaks its contract. Unless `complete`, the
    cells may be the first of the schedule only."""
    rows = output.csv_rows(stdout, end, HEADER, ROW,
                           "a row of two node numbers, a traffic, ns with two decimals, whole "
                           "MiB/s, a fraction with three decimals and small or huge")
    cells = []
    for number, line, match in rows:
        numbers = match.group(1, 2, 4, 5, 6)
        values = [output.figure(text, f"its line {number}: {field}")
                  for text, field in zip(numbers, NUMBER_FIELDS)]
        cell = {"processor_node": values[0], "memory_node": values[1], "traffic": match[3],
                "latency_ns": float(values[2]), "bandwidth_mib_s": values[3],
                "pages_on_node": float(values[4]), "pages": match[7]}
        if match[8] is not None:
            cell["disturbed"] = output.disturbed_share(match[8])
        if cell["latency_ns"] == 0 or cell["bandwidth_mib_s"] == 0:
            raise ValueError(f"its line {number} {line!r} has a latency or a bandwidth of 0, "
                             f"which no memory gives")
        if cell["pages_on_node"] > 1:
            raise ValueError(f"its line {number} {line!r} has more than all its pages on the node")
        if cells and cell["traffic"] != cells[0]["traffic"]:
            raise ValueError(f"its line {number} {line!r} is of {cell['traffic']} traffic, "
                             f"the line before of {cells[0]['traffic']}")
        cells.append(cell)
    check_schedule(cells, lambda index: f"its line {index + 2}", complete)
    return cells


def check_schedule(cells, where, complete=True):
    """Raises ValueError unless the cells are every processor node against every memory
    node they name (unless `complete`, the first of them), each once, memory node by
    memory node and each list ascending, as Meridel runs them; `where(index)` names a
    cell."""
    if not cells:
        raise ValueError("there is no cell")
    processor_nodes = sorted({cell["processor_node"] for cell in cells})
    memory_nodes = sorted({cell["memory_node"] for cell in cells})
    # Each cell's place by its index: the nodes that a few cells name may make far more
    # pairs than there are cells.
    count = len(processor_nodes) * len(memory_nodes)
    for index, cell in enumerate(cells[:count]):
        row, column = processor_nodes[index % len(processor_nodes)], memory_nodes[index // len(processor_nodes)]
        if (cell["processor_node"], cell["memory_node"]) != (row, column):
            raise ValueError(f"{where(index)} is processor node {cell['processor_node']} on "
                             f"memory node {cell['memory_node']}, where processor node {row} on "
                             f"memory node {column} comes next")
    if len(cells) > count or complete and len(cells) != count:
        raise ValueError(f"{len(cells)} cells where {len(processor_nodes)} processor nodes "
                         f"and {len(memory_nodes)} memory nodes make {count}")


def check_cell(cell, at):
    if type(cell) is not dict:
        raise ValueError(f"{at} is {describe(cell)}, not an object")
    bandwidth = "bandwidth_mib_s" if "traffic" in cell else OLD_BANDWIDTH
    if "traffic" in cell and cell["traffic"] not in TRAFFICS:
        raise ValueError(f"{at}.traffic is {describe(cell['traffic'])}, not one of "
                         f"{', '.join(TRAFFICS)}")
    for field, least in (("processor_node", 0), ("memory_node", 0), (bandwidth, 1)):
        if type(cell.get(field)) is not int or not least <= cell[field] <= output.LARGEST_FIGURE:
            raise ValueError(f"{at}.{field} is {describe(cell.get(field))}, not a whole "
                             f"number of at least {least}")
    if not (is_number(cell.get("latency_ns")) and cell["latency_ns"] > 0):
        raise ValueError(f"{at}.latency_ns is {describe(cell.get('latency_ns'))}, not a "
                         f"positive number")
    if not (is_number(cell.get("pages_on_node")) and 0 <= cell["pages_on_node"] <= 1):
        raise ValueError(f"{at}.pages_on_node is {describe(cell.get('pages_on_node'))}, "
                         f"not a fraction from 0 to 1")
    # Runs saved before the pages and the disturbed share were printed lack them.
    if "pages" in cell and cell["pages"] not in PAGE_KINDS:
        raise ValueError(f"{at}.pages is {describe(cell['pages'])}, not \"small\" or \"huge\"")
    output.check_disturbed(cell, at)


def check_section(section):
    """The `numa_matrix` section as the tool saves it: one record per Meridel run, with
    the pages it asked for, its traffic (read where a run saved before it lacks it) and
    every cell of its CSV in its order (those it printed
    before a signal stopped it, where `interrupted`); raises ValueError."""
    for where, record in run_records(section, "numa_matrix"):
        expect(record, "arguments", list, where)
        interrupted = "interrupted" in record and expect(record, "interrupted", bool, where)
        if "pages" in record and record["pages"] not in PAGE_KINDS:
            raise ValueError(f"{where}.pages is {describe(record['pages'])}, not \"small\" or "
                             f"\"huge\"")
        cells = expect(record, "cells", list, where)
        for number, cell in enumerate(cells):
            check_cell(cell, f"{where}.cells[{number}]")
            if traffic_of(cell) != record.get("traffic", "read"):
                raise ValueError(f"{where}.cells[{number}] is of {traffic_of(cell)} traffic, its "
                                 f"run of {record.get('traffic', 'read')}")
        check_schedule(cells, lambda number: f"{where}.cells[{number}]", not interrupted)
