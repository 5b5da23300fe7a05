"""Meridel's runs of other traffic than reads (--numa with Ravelin's --mixes): each
round runs it again with its streams writing (`--traffic write`, ordinary stores) and
copying (`--traffic copy`), on the pages the round's first run asks for, and gives
their bandwidth rows over the cells on and off the diagonal, bytes counted as Ravelin
counts them (every load and every store once). Their latency is the read run's to
give."""
import statistics

from programs.meridel_cells import DECLARATION, bandwidth_of, traffic_of
from programs.meridel_heatmap import MISPLACED, is_misplaced
from programs.pages import row_name
from results import measurements

MIXES = ("write", "copy")
# (key, name, traffic, the cells it is made of: local or remote).
ROWS = [(f"numa_{mix}_bandwidth_{where}", f"NUMA {mix} bandwidth, {where}", mix, where == "local")
        for mix in MIXES for where in ("local", "remote")]
KEYS = [key for key, *_ in ROWS]


def traffic_arguments(traffic):
    return [] if traffic == "read" else ["--traffic", traffic]


def step_traffic(step):
    """The traffic of a step's run; read for one without --traffic."""
    arguments = step.arguments if step is not None else []
    return arguments[arguments.index("--traffic") + 1] if "--traffic" in arguments[:-1] else "read"


def measurement(key, pages="small"):
    _, name, _, _ = next(row for row in ROWS if row[0] == key)
    return measurements.new_measurement(key, row_name(name, pages), DECLARATION.unit("bandwidth_mib_s"), "higher")


def add_rows(row, pages):
    for key in KEYS:
        row(measurement, key, pages)


def row_cells(cells, local):
    return [cell for cell in cells if (cell["processor_node"] == cell["memory_node"]) == local]


def record_rows(cells, traffic, pages, row, error):
    """The rows of a run of `traffic`: the median cell on the diagonal and off it, or
    none (remote cells on a single node)."""
    for key, _, mix, local in ROWS:
        if mix != traffic:
            continue
        chosen = row_cells(cells or [], local)
        measurements.record(row(measurement, key, pages),
                            value=statistics.median(bandwidth_of(cell) for cell in chosen) if chosen else None,
                            error=error, marks=[MISPLACED] if any(is_misplaced(cell) for cell in chosen) else [],
                            disturbed=any("disturbed" in cell for cell in chosen))


def wrong_traffic(cells, traffic):
    """The error of a run whose cells are of other traffic than it asked for, or None."""
    found = {traffic_of(cell) for cell in cells or []}
    if found and found != {traffic}:
        return f"Meridel was asked for {traffic} traffic and printed cells of {', '.join(sorted(found))}"
    return None
