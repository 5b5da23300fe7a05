"""Meridel, latency and read bandwidth from every NUMA node's processors to every
node's memory (--numa), run once per round: its CSV read by its contract
(meridel_cells), the rows over the cells on and off the diagonal, every cell of every
run saved (`numa_matrix`), and its heatmaps (meridel_heatmap). With `--pages huge` it
asks for huge pages; with `--pages both` each round runs it on small pages and again on
huge ones, whose latency rows sit beside the small ones'. With `--mixes` each round
runs it again writing and copying (meridel_mixes), whose bandwidth rows follow.

A cell is a processor node (its row) against a memory node (its column); the local
cells are those of a node's processors on its own memory. A cell whose region lay
partly on other nodes is measured all the same, and every row made from it is marked
`misplaced`; one whose latency walk or a read stream never had its processor to
itself, and every row made from it, `disturbed`."""
import statistics

from machine import numbering
from programs import declarations, meridel_firmware, meridel_heatmap, meridel_mixes, output
from programs.meridel_cells import DECLARATION, bandwidth_of, check_section, parse_meridel
from programs.meridel_heatmap import LEAST_PAGES_ON_NODE, MISPLACED, is_misplaced
from programs.meridel_mixes import step_traffic, traffic_arguments, wrong_traffic
from programs.pages import HUGE, huge_pages_refused, kinds_asked, row_name
from programs.program import Step
from results import measurements

# 8 nodes (64 cells) take under 2.5 minutes; this is room for a machine of 16 nodes
# on a busy day, each cell's windows taken again a few times.
TIMEOUT_SECONDS = 1800
# About 50 bytes a cell.
OUTPUT_LIMIT_BYTES = 1 << 20
# No progress: the tool takes anything on standard error as a fault.
ARGUMENTS = ["--quiet"]
HUGE_ARGUMENTS = ["--pages", "huge"]

LOCAL_LATENCY, REMOTE_LATENCY = "numa_latency_local", "numa_latency_remote"
LOCAL_READ, REMOTE_READ = "numa_read_bandwidth_local", "numa_read_bandwidth_remote"
OWN_NODES_READ = "numa_read_bandwidth_own_nodes"
OWN_NODES_NAME = "Read bandwidth, every node's own memory"
# (key, name, the column it reads, better, the cells it is made of: local or remote).
ROWS = [(LOCAL_LATENCY, "NUMA latency, local", "latency_ns", "lower", True),
        (REMOTE_LATENCY, "NUMA latency, remote", "latency_ns", "lower", False),
        (LOCAL_READ, "NUMA read bandwidth, local", "bandwidth_mib_s", "higher", True),
        (REMOTE_READ, "NUMA read bandwidth, remote", "bandwidth_mib_s", "higher", False),
        (OWN_NODES_READ, OWN_NODES_NAME, "bandwidth_mib_s", "higher", True)]
UNITS = {column: DECLARATION.unit(column) for _, _, column, _, _ in ROWS}
KEYS = [key for key, *_ in ROWS]
LATENCY_KEYS = [LOCAL_LATENCY, REMOTE_LATENCY]
# With --pages both the huge-page run gives the latency rows alone a second time.
HUGE_KEYS = [key + HUGE for key in LATENCY_KEYS]
# The table's order: the huge-page latency rows right after the small ones.
TABLE_KEYS = LATENCY_KEYS + HUGE_KEYS + KEYS[len(LATENCY_KEYS):]


def is_local(cell):
    return cell["processor_node"] == cell["memory_node"]


def base_key(key):
    return key[:-len(HUGE)] if key.endswith(HUGE) else key


def row_cells(cells, key):
    """The cells a row is made of: those on the diagonal, or those off it."""
    local = next(row[4] for row in ROWS if row[0] == base_key(key))
    return [cell for cell in cells if is_local(cell) == local]


def figure(cells, key):
    """A row's value over its cells: the median cell, or the sum of the local bandwidths;
    None without cells (remote ones on a single node)."""
    if not cells:
        return None
    column = next(row[2] for row in ROWS if row[0] == base_key(key))
    value = (lambda cell: cell[column]) if column == "latency_ns" else bandwidth_of
    combine = sum if key == OWN_NODES_READ else statistics.median
    return combine(value(cell) for cell in cells)


def figures(cells):
    """({row key: value}, {row key: whether a cell it is made of is misplaced}) of the
    small-page rows, or of every row where Meridel ran on huge pages alone."""
    values, misplaced = {}, {}
    for key in KEYS:
        chosen = row_cells(cells, key)
        if chosen:
            values[key] = figure(chosen, key)
            misplaced[key] = any(is_misplaced(cell) for cell in chosen)
    return values, misplaced


def nodes_measured(cells, machine):
    """(the processor nodes the cells were measured from, the machine's count of nodes
    with processors) where the first are fewer, as under an affinity or a cpuset of
    some nodes' processors; else None."""
    measured = sorted({cell["processor_node"] for cell in cells})
    with_processors = meridel_heatmap.processor_nodes(machine)
    nodes = machine.get("numa_nodes") if with_processors is None else len(with_processors)
    return (measured, nodes) if type(nodes) is int and len(measured) < nodes else None


def nodes_text(nodes):
    return f"node{'s' if len(nodes) > 1 else ''} {', '.join(map(str, nodes))}"


def fewer_nodes_reason(measured, nodes):
    """Why the sum over every node's own memory has no value when fewer were measured."""
    return (f"{len(measured)} of {nodes} nodes measured ({nodes_text(measured)}, whose processors "
            f"this tool may use), not every node")


def fewer_nodes_note(measured, nodes):
    return (f"Meridel measured from {len(measured)} of the machine's {nodes} nodes with processors "
            f"({nodes_text(measured)}), those whose processors this tool may use (its affinity or "
            f"cpuset): its rows are of those nodes' processors alone, and \"{OWN_NODES_NAME}\" "
            f"has no value.")


def misplaced_note(cells):
    """The note of a run some of whose cells are misplaced, naming them, or None."""
    named = [f"processor node {cell['processor_node']} on memory node {cell['memory_node']} "
             f"({cell['pages_on_node']:.3f} of its pages there)"
             for cell in cells if is_misplaced(cell)]
    if not named:
        return None
    return (f"Meridel found less than {LEAST_PAGES_ON_NODE:.2f} of a region's pages on its node "
            f"in the cells of {'; '.join(named)}: they measured other nodes' memory as well, and "
            f"the rows made of them are marked {MISPLACED}. Meridel binds each region strictly "
            f"to its node, so a memory policy the tool was started under does not move it; "
            f"likely causes: a node too full to hold the region, or automatic NUMA balancing "
            f"moving its pages after they were placed (/proc/sys/kernel/numa_balancing).")


def disturbed_note(cells, pages, traffic="read"):
    """The note of a run some of whose cells never had their processors to themselves,
    naming them with the share, or None."""
    disturbed = [cell for cell in cells if "disturbed" in cell]
    if not disturbed:
        return None
    named = "; ".join(f"processor node {cell['processor_node']} on memory node "
                      f"{cell['memory_node']} ({cell['disturbed']:.0%})" for cell in disturbed[:5])
    more = f" and {len(disturbed) - 5} more" if len(disturbed) > 5 else ""
    return (f"Meridel's cells{' on huge pages' if pages == 'huge' else ''}"
            f"{'' if traffic == 'read' else f' of {traffic} traffic'} of {named}{more} never "
            f"had their processors to themselves: the share is the least of the time their "
            f"latency walk or a stream ran, so another program or the host had the rest; "
            f"the rows made of them are marked disturbed.")


def small_pages_note(cells):
    """The note of a run of huge pages alone whose regions got small pages, or None."""
    nodes = sorted({cell["memory_node"] for cell in cells if cell["pages"] != "huge"})
    if not nodes:
        return None
    return (f"Meridel asked for huge pages and got small pages on memory node"
            f"{'s' if len(nodes) > 1 else ''} {', '.join(map(str, nodes))}; its rows made of "
            f"those cells are of small pages.")


def measurement(key, pages="small"):
    _, name, column, better, _ = next(row for row in ROWS if row[0] == base_key(key))
    return measurements.new_measurement(key, row_name(name, pages), UNITS[column], better)


def add_rows(state, row):
    """Creates the rows, in table order."""
    pages = "huge" if state["pages"] == "huge" else "small"
    for key in TABLE_KEYS:
        if key in KEYS:
            row(measurement, key, pages)
        elif state["pages"] == "both":
            row(measurement, key, "huge")
    if state["mixes"]:
        meridel_mixes.add_rows(row, pages)


def asked_pages(state, step):
    if step is not None:
        return "huge" if "huge" in step.arguments else "small"
    return kinds_asked(state["pages"])[0]


def take_meridel(run, step, state, row, warnings):
    """Records the run's rows and keeps its cells; returns the error or None."""
    pages, traffic = asked_pages(state, step), step_traffic(step)
    beside_small = state["pages"] == "both" and pages == "huge"
    cells, error = output.read_run(run, parse_meridel)
    if error is None and (error := wrong_traffic(cells, traffic)):
        cells = None
    if traffic != "read":
        meridel_mixes.record_rows(cells, traffic, pages, row, error)
    elif beside_small:
        record_huge_rows(cells, state, row, error)
    else:
        values, misplaced = figures(cells) if cells else ({}, {})
        fewer = nodes_measured(cells, state["machine"]) if cells else None
        for key in KEYS:
            chosen = row_cells(cells or [], key)
            made = row(measurement, key, pages)
            if fewer and key == OWN_NODES_READ:
                # A sum over some nodes would pass for the machine's.
                measurements.revise(made, not_measured=fewer_nodes_reason(*fewer))
                chosen = []
                values[key] = misplaced[key] = None
            measurements.record(made, value=values.get(key), error=error,
                                marks=[MISPLACED] if misplaced.get(key) else [],
                                disturbed=any("disturbed" in cell for cell in chosen))
    if cells:
        state["runs"].append({"program": run.path, "arguments": run.arguments, "pages": pages,
                              "traffic": traffic, "cells": cells})
        fewer = nodes_measured(cells, state["machine"])
        notes = [misplaced_note(cells), disturbed_note(cells, pages, traffic),
                 fewer and traffic == "read" and fewer_nodes_note(*fewer)]
        if pages == "huge" and not beside_small:
            notes.append(small_pages_note(cells))
        warnings += [note for note in notes if note and note not in warnings]
    return error


def take_interrupted(run, state):
    """Keeps the cells Meridel printed before a signal stopped it, where it printed
    any, marked so; its rows stay without a value, since a part of the cells has no
    median of them all."""
    cells = run and output.rows_printed(run.stdout, output.line_end(run.path),
                                        lambda stdout, end: parse_meridel(stdout, end, complete=False))
    if cells:
        state["runs"].append({"program": run.path, "arguments": run.arguments,
                              "pages": "huge" if "huge" in run.arguments else "small",
                              "traffic": step_traffic(run), "cells": cells, "interrupted": True})
    return bool(cells)


def record_huge_rows(cells, state, row, error):
    """The latency rows of a run on huge pages beside small ones; a row some of whose
    cells got small pages has no value, and says why, since a small-page figure there
    would pass for a huge one."""
    for key in HUGE_KEYS:
        made = row(measurement, key, "huge")
        chosen = row_cells(cells or [], key)
        refused = any(cell["pages"] != "huge" for cell in chosen)
        if refused:
            # On Linux Meridel binds reserved huge pages alone to a node.
            measurements.revise(made, not_measured=huge_pages_refused(state["machine"], reserved_only=True))
        measured = chosen if not refused else []
        measurements.record(made, value=figure(measured, key), error=error,
                            marks=[MISPLACED] if any(is_misplaced(cell) for cell in measured) else [],
                            disturbed=any("disturbed" in cell for cell in measured))


def round_steps(state):
    """A run on each kind of pages asked for, then with --mixes a run of each mix on the
    first kind."""
    kinds = kinds_asked(state["pages"])
    traffics = [("read", pages) for pages in kinds]
    if state["mixes"]:
        traffics += [(mix, kinds[0]) for mix in meridel_mixes.MIXES]
    return [Step(ARGUMENTS + traffic_arguments(traffic) + (HUGE_ARGUMENTS if pages == "huge" else []))
            for traffic, pages in traffics]


def step_text(step):
    traffic = step_traffic(step)
    return (f"Meridel, latency and {traffic} bandwidth between every pair of NUMA nodes"
            + (", huge pages" if "huge" in step.arguments else ""))


def add_options(parser):
    parser.add_argument("--numa", action="store_true",
                        help="also run Meridel once per round: latency and read bandwidth "
                             "from every NUMA node's processors to every node's memory, "
                             "every cell saved and drawn as heatmaps")


def row_place(key):
    placed = TABLE_KEYS + meridel_mixes.KEYS
    return placed.index(key) if key in placed else None


PROGRAM = declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_options,
    is_wanted=lambda options: options.numa,
    # --pages is Cascane's option and --mixes Ravelin's, which Meridel follows.
    start=lambda options, machine: {"runs": [], "pages": options.pages, "mixes": options.mixes,
                                    "machine": machine or {}},
    steps=round_steps,
    step_text=step_text,
    add_rows=add_rows,
    take=take_meridel,
    # A read stream on every processor the tool may use, and each node's latency walk on
    # its first, as Ballast's load threads.
    pinned=lambda state, step: numbering.usable_processors(),
    take_interrupted=take_interrupted,
    saved_section=lambda state: state["runs"],
    check_section=check_section,
    row_place=row_place,
    panels=meridel_heatmap.panels,
    table_lines=lambda result: meridel_firmware.table_lines(
        meridel_heatmap.matrix_of(result) or meridel_heatmap.matrix_of(result, "huge"), result["machine"]),
    page_section=meridel_heatmap.page_section)
