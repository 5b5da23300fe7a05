"""Meridel, latency and read bandwidth from every NUMA node's processors to every
node's memory (--numa), run once per round: its CSV read by its contract, the rows
over the cells on and off the diagonal, every cell of every run saved
(`numa_matrix`), and its heatmaps (meridel_heatmap).

A cell is a processor node (its row) against a memory node (its column); the local
cells are those of a node's processors on its own memory. A cell whose region lay
partly on other nodes is measured all the same, and every row made from it is marked
`misplaced`."""
import re
import statistics

from programs import meridel_heatmap, output
from programs.meridel_heatmap import LEAST_PAGES_ON_NODE, is_misplaced
from programs.program import Program, Step
from results import measurements
from results.checking import describe, expect, is_number

# 8 nodes (64 cells) take under 2.5 minutes; this is room for a machine of 16 nodes
# on a busy day.
TIMEOUT_SECONDS = 1800
# About 40 bytes a cell.
OUTPUT_LIMIT_BYTES = 1 << 20
# No progress: the tool takes anything on standard error as a fault.
ARGUMENTS = ["--quiet"]

HEADER = "processor_node,memory_node,latency_ns,read_mib_s,pages_on_node"
NODE = r"(0|[1-9][0-9]*)"
ROW = re.compile(",".join([NODE, NODE, r"([0-9]+\.[0-9]{2})", r"(0|[1-9][0-9]*)",
                           r"([01]\.[0-9]{3})"]))
CELL_FIELDS = ("processor_node", "memory_node", "latency_ns", "read_mib_s", "pages_on_node")

MISPLACED = "misplaced"

LOCAL_LATENCY, REMOTE_LATENCY = "numa_latency_local", "numa_latency_remote"
LOCAL_READ, REMOTE_READ = "numa_read_bandwidth_local", "numa_read_bandwidth_remote"
OWN_NODES_READ = "numa_read_bandwidth_own_nodes"
OWN_NODES_NAME = "Read bandwidth, every node's own memory"
# (key, name, unit, better, the cells it is made of: local or remote).
ROWS = [(LOCAL_LATENCY, "NUMA latency, local", "ns", "lower", True),
        (REMOTE_LATENCY, "NUMA latency, remote", "ns", "lower", False),
        (LOCAL_READ, "NUMA read bandwidth, local", "MiB/s", "higher", True),
        (REMOTE_READ, "NUMA read bandwidth, remote", "MiB/s", "higher", False),
        (OWN_NODES_READ, OWN_NODES_NAME, "MiB/s", "higher", True)]
KEYS = [key for key, *_ in ROWS]


def parse_meridel(stdout, end):
    """The cells of Meridel's CSV in the order run, as records named by its columns;
    raises ValueError where the output breaks its contract."""
    rows = output.csv_rows(stdout, end, HEADER, ROW,
                           "a row of two node numbers, ns with two decimals, whole MiB/s "
                           "and a fraction with three decimals")
    cells = []
    for number, line, match in rows:
        values = [output.figure(text, f"its line {number}: {field}")
                  for text, field in zip(match.groups(), CELL_FIELDS)]
        cell = dict(zip(CELL_FIELDS, (values[0], values[1], float(values[2]), values[3],
                                      float(values[4]))))
        if cell["latency_ns"] == 0 or cell["read_mib_s"] == 0:
            raise ValueError(f"its line {number} {line!r} has a latency or a bandwidth of 0, "
                             f"which no memory gives")
        if cell["pages_on_node"] > 1:
            raise ValueError(f"its line {number} {line!r} has more than all its pages on the node")
        cells.append(cell)
    check_schedule(cells, lambda index: f"its line {index + 2}")
    return cells


def check_schedule(cells, where):
    """Raises ValueError unless the cells are every processor node against every memory
    node they name, each once, memory node by memory node and each list ascending, as
    Meridel runs them; `where(index)` names a cell."""
    if not cells:
        raise ValueError("there is no cell")
    processor_nodes = sorted({cell["processor_node"] for cell in cells})
    memory_nodes = sorted({cell["memory_node"] for cell in cells})
    expected = [(row, column) for column in memory_nodes for row in processor_nodes]
    for index, (cell, (row, column)) in enumerate(zip(cells, expected)):
        if (cell["processor_node"], cell["memory_node"]) != (row, column):
            raise ValueError(f"{where(index)} is processor node {cell['processor_node']} on "
                             f"memory node {cell['memory_node']}, where processor node {row} on "
                             f"memory node {column} comes next")
    if len(cells) != len(expected):
        raise ValueError(f"{len(cells)} cells where {len(processor_nodes)} processor nodes "
                         f"and {len(memory_nodes)} memory nodes make {len(expected)}")


def is_local(cell):
    return cell["processor_node"] == cell["memory_node"]


def figures(cells):
    """({row key: value}, {row key: whether a cell it is made of is misplaced}): the
    median cell on and off the diagonal, and the sum of the local bandwidths; a row
    without cells (remote ones on a single node) has no value."""
    values, misplaced = {}, {}
    for key, _, _, _, local in ROWS:
        chosen = [cell for cell in cells if is_local(cell) == local]
        if not chosen:
            continue
        field = "latency_ns" if key in (LOCAL_LATENCY, REMOTE_LATENCY) else "read_mib_s"
        combine = sum if key == OWN_NODES_READ else statistics.median
        values[key] = combine(cell[field] for cell in chosen)
        misplaced[key] = any(is_misplaced(cell) for cell in chosen)
    return values, misplaced


def misplaced_note(cells):
    """The note of a run some of whose cells are misplaced, naming them, or None."""
    named = [f"processor node {cell['processor_node']} on memory node {cell['memory_node']} "
             f"({cell['pages_on_node']:.3f} of its pages there)"
             for cell in cells if is_misplaced(cell)]
    if not named:
        return None
    return (f"Meridel found less than {LEAST_PAGES_ON_NODE:.2f} of a region's pages on its node "
            f"in the cells of {'; '.join(named)}: they measured other nodes' memory as well, and "
            f"the rows made of them are marked {MISPLACED}. Likely causes: a memory policy that "
            f"the tool was started under (numactl, a cpuset's mems), automatic NUMA balancing "
            f"moving the pages (/proc/sys/kernel/numa_balancing), or a node too full to hold "
            f"the region.")


def measurement(key):
    _, name, unit, better, _ = next(row for row in ROWS if row[0] == key)
    return measurements.new_measurement(key, name, unit, better)


def take_meridel(run, step, state, row, warnings):
    """Records the run's rows and keeps its cells; returns the error or None."""
    cells, error = output.read_run(run, parse_meridel)
    values, misplaced = figures(cells) if cells else ({}, {})
    for key in KEYS:
        measurements.record(row(measurement, key), value=values.get(key), error=error,
                            marks=[MISPLACED] if misplaced.get(key) else [])
    if cells:
        state["runs"].append({"program": run.path, "arguments": run.arguments, "cells": cells})
        note = misplaced_note(cells)
        if note and note not in warnings:
            warnings.append(note)
    return error


# The saved run.

def check_section(section):
    """The `numa_matrix` section as the tool saves it: one record per Meridel run, each
    with every cell of its CSV in its order; raises ValueError."""
    if type(section) is not list:
        raise ValueError(f"numa_matrix is {describe(section)}, not a list")
    for index, record in enumerate(section):
        where = f"numa_matrix[{index}]"
        if type(record) is not dict:
            raise ValueError(f"{where} is {describe(record)}, not an object")
        expect(record, "program", str, where)
        expect(record, "arguments", list, where)
        cells = expect(record, "cells", list, where)
        for number, cell in enumerate(cells):
            at = f"{where}.cells[{number}]"
            if type(cell) is not dict:
                raise ValueError(f"{at} is {describe(cell)}, not an object")
            for field, least in (("processor_node", 0), ("memory_node", 0), ("read_mib_s", 1)):
                if type(cell.get(field)) is not int or not least <= cell[field] <= output.LARGEST_FIGURE:
                    raise ValueError(f"{at}.{field} is {describe(cell.get(field))}, not a whole "
                                     f"number of at least {least}")
            if not (is_number(cell.get("latency_ns")) and cell["latency_ns"] > 0):
                raise ValueError(f"{at}.latency_ns is {describe(cell.get('latency_ns'))}, not a "
                                 f"positive number")
            if not (is_number(cell.get("pages_on_node")) and 0 <= cell["pages_on_node"] <= 1):
                raise ValueError(f"{at}.pages_on_node is {describe(cell.get('pages_on_node'))}, "
                                 f"not a fraction from 0 to 1")
        check_schedule(cells, lambda number: f"{where}.cells[{number}]")


def add_options(parser):
    parser.add_argument("--numa", action="store_true",
                        help="also run Meridel once per round: latency and read bandwidth "
                             "from every NUMA node's processors to every node's memory, "
                             "every cell saved and drawn as heatmaps")


PROGRAM = Program(
    name="Meridel", build_folder="numa_matrix", timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_options,
    is_wanted=lambda options: options.numa,
    start=lambda options, machine: {"runs": []},
    steps=lambda state: [Step(ARGUMENTS)],
    step_text=lambda step: "Meridel, latency and read bandwidth between every pair of "
                           "NUMA nodes",
    add_rows=lambda state, row: [row(measurement, key) for key in KEYS],
    take=take_meridel,
    section="numa_matrix",
    saved_section=lambda state: state["runs"],
    check_section=check_section,
    row_place=lambda key: KEYS.index(key) if key in KEYS else None,
    memory_bandwidth=lambda key: key in (LOCAL_READ, REMOTE_READ, OWN_NODES_READ),
    panels=meridel_heatmap.panels,
    page_section=meridel_heatmap.page_section)
