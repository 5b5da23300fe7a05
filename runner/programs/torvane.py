"""Torvane, memory bandwidth: its output contract, its Write and Read rows, and its
sweep over workers (--scaling), which runs it with its affinity restricted to 1, 2,
4, ... processors, one worker on each, each worker count a row of its own.

Two records: the plain run in each round, and the sweep, whose runs and rows come
after the single-processor latencies in a round and in the table."""
import os
import re
import sys

from machine import placement
from programs import declarations, meridel, output
from programs.program import Step
from report import panels
from report.text import number, plural, processor_list_text
from results import measurements
from results.checking import describe, expect, expect_count
from results.measurements import MIB_PER_S_TO_GB_PER_S

DECLARATION = declarations.named("Torvane")
# About ten times its usual 3-10 s and never under two minutes, so that only a run
# that hangs meets it.
TIMEOUT_SECONDS = 120
# Far above its two short lines, far below what would strain the tool's memory.
OUTPUT_LIMIT_BYTES = 1 << 20

ALIGN_ERROR = "\nstd::align() error"

# "%zd%s\n", the Write rate then the Read rate in MiB/s, each maybe " FAILED".
LINE = re.compile(r"(0|[1-9][0-9]*)( FAILED)?")
KINDS = DECLARATION.lines
UNITS = {kind: DECLARATION.unit(kind) for kind in KINDS}
SCALING_KEYS = ("scaling_write_", "scaling_read_")


def parse_torvane(stdout, end):
    """[(Write MiB/s, flagged), (Read MiB/s, flagged)]."""
    lines = output.split_lines(stdout, end)
    output.expect_line_count(lines, len(KINDS), "the Write rate, then the Read rate")
    rates = []
    for name, line in zip(KINDS, lines):
        match = LINE.fullmatch(line)
        if not match:
            raise ValueError(f"its {name} line {line!r} is not a rate in MiB/s "
                             f"with an optional \" FAILED\"")
        rate = output.figure(match.group(1), f"its {name} rate")
        if rate == 0:
            raise ValueError(f"its {name} rate is 0 MiB/s, which no memory gives")
        rates.append((rate, match.group(2) is not None))
    return rates


def known_failure(text):
    return "could not get its 1 GiB buffer" if text == ALIGN_ERROR else None


def read_run(run):
    return output.read_run(run, parse_torvane, known_failure)


def bandwidth_measurement(kind):
    return measurements.new_measurement(f"{kind.lower()}_bandwidth", f"{kind} bandwidth",
                                        UNITS[kind], "higher")


def scaling_measurement(kind, workers, processors):
    """Torvane's rate with its affinity restricted to `processors`, one worker on each."""
    return measurements.new_measurement(
        f"scaling_{kind.lower()}_{workers}", f"{kind} bandwidth, {workers} {plural(workers, 'worker')}",
        UNITS[kind], "higher", workers=workers, processors=sorted(processors))


def take_rates(run, row_of_kind):
    """Records a run's Write and Read rates in the rows `row_of_kind` gives."""
    rates, error = read_run(run)
    for index, kind in enumerate(KINDS):
        target = row_of_kind(kind)
        if rates:
            measurements.record(target, value=rates[index][0], flagged=rates[index][1])
        else:
            measurements.record(target, error=error)
    return error


# The plain run.

def take_plain(run, step, state, row, warnings):
    return take_rates(run, lambda kind: row(bandwidth_measurement, kind))


def bandwidth_values(result):
    """{"Write bandwidth": [GB/s of each run], ...}."""
    return panels.values_of(result, lambda key: key in ("write_bandwidth", "read_bandwidth"),
                            lambda value: value * MIB_PER_S_TO_GB_PER_S)


def bandwidth_panel(axes, runs, labels):
    panels.points_panel(axes, runs, labels, bandwidth_values, "Memory bandwidth (Torvane)",
                        "bandwidth (GB/s), higher is better", "%.1f")


def node_note(result):
    """On a machine of several NUMA nodes, what Torvane's rows measure there, and where
    the machine's aggregate over its nodes is; nothing on one node."""
    nodes = result["machine"].get("numa_nodes")
    keys = {m.key: m for m in result["measurements"]}
    if not (type(nodes) is int and nodes > 1 and {"write_bandwidth", "read_bandwidth"} & set(keys)):
        return []
    own = keys.get(meridel.OWN_NODES_READ)
    if own and own.summary.count:
        aggregate = (f"the machine's aggregate, each node reading its own memory, is the row "
                     f"\"{own.name}\" from the NUMA matrix: "
                     f"{number(own.summary.median, own.unit)} {own.unit}")
    elif own and isinstance(own.not_measured, str):
        aggregate = (f"the NUMA matrix's \"{own.name}\", the machine's aggregate, has no value "
                     f"here: {own.not_measured}")
    else:
        aggregate = (f"--numa measures the machine's aggregate, each node reading its own "
                     f"memory (the row \"{meridel.OWN_NODES_NAME}\")")
    return [f"Note: Write and Read bandwidth (Torvane) on {nodes} NUMA nodes: by its design "
            f"the main thread fills the whole buffer before any worker starts, so every page "
            f"lies on that thread's node and the figures are one node's memory read and "
            f"written by every processor; {aggregate}."]


PROGRAM = declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    steps=lambda state: [Step([])],
    step_text=lambda step: "Torvane, memory bandwidth",
    add_rows=lambda state, row: [row(bandwidth_measurement, kind) for kind in KINDS],
    take=take_plain,
    row_place=lambda key: 0 if key in ("write_bandwidth", "read_bandwidth") else None,
    table_lines=node_note,
    panels=panels.panel_where(bandwidth_values, bandwidth_panel))


# The sweep over workers.

def add_sweep_options(parser):
    parser.add_argument("--scaling", action="store_true",
                        help="also run Torvane on 1, 2, 4, 8, ... and all the processors "
                             "this tool may run on, one worker on each (Linux)")
    parser.add_argument("--scaling-order", choices=placement.ORDERS,
                        help="the processors that workers are added to: spread over "
                             "packages, L3 groups, cores, then SMT threads; or packed, one "
                             "L3 group filled before the next (default spread)")


def settle_sweep_options(options, error):
    if options.scaling_order and not options.scaling:
        error("--scaling-order orders the processors of --scaling; give both")
    options.scaling_order = options.scaling_order or "spread"


def unavailable_reason():
    """None where the sweep can run, else why it cannot."""
    if sys.platform == "win32":
        return ("--scaling is not available on Windows: Torvane starts one worker for every "
                "processor there, whatever its affinity")
    if not hasattr(os, "sched_setaffinity"):
        return "--scaling needs a system on which a program's affinity can be set, such as Linux"
    return None


def check_sweep(options):
    if reason := unavailable_reason():
        raise ValueError(reason)


def add_sweep_rows(sweep, row):
    for kind in KINDS:
        for workers, processors in sweep:
            row(scaling_measurement, kind, workers, processors)


def take_sweep(run, step, state, row, warnings):
    processors = step.processors
    return take_rates(run, lambda kind: row(scaling_measurement, kind, len(processors),
                                            processors))


def check_sweep_settings(settings):
    if "scaling_order" in settings:
        expect(settings, "scaling_order", str, "settings")


def check_sweep_row(measurement, where):
    if measurement["key"].startswith(SCALING_KEYS) and "workers" not in measurement:
        raise ValueError(f"{where} is Torvane's rate on some workers but has no workers")
    if "workers" in measurement:
        workers = expect_count(measurement, "workers", where, minimum=1)
        processors = expect(measurement, "processors", list, where)
        if len(processors) != workers or not all(type(p) is int and p >= 0 for p in processors):
            raise ValueError(f"{where}.processors is {describe(processors)}, not the "
                             f"{workers} processor numbers of its workers")


def sweep_lines(result):
    """The processors each worker count ran on, where the run had a sweep."""
    used = {}
    for measurement in result["measurements"]:
        if (workers := measurement.detail("workers")) is not None:
            used.setdefault(workers, measurement.detail("processors"))
    if not used:
        return []
    order = result["settings"].get("scaling_order", "unknown")
    return [f"Processors of each worker count ({order} order): "
            + "; ".join(f"{workers}: {processor_list_text(processors)}"
                        for workers, processors in sorted(used.items()))]


def scaling_series(result, kind):
    points = [(m.detail("workers"), m.summary) for m in result.get("measurements", [])
              if m.key.startswith(f"scaling_{kind}_") and m.summary.count]
    points.sort()
    return ([workers for workers, _ in points],
            [measurements.gigabytes(summary) for _, summary in points])


def has_scaling(run):
    return bool(scaling_series(run, "write")[0] or scaling_series(run, "read")[0])


def scaling_panel(axes, runs, labels):
    counts, highest = set(), 0
    for index, (run, label) in enumerate(zip(runs, labels)):
        colour, _ = panels.run_style(index)
        for kind, style, marker in (("Write", "-", "o"), ("Read", "--", "s")):
            workers, summaries = scaling_series(run, kind.lower())
            if workers:
                counts.update(workers)
                highest = max([highest] + [s.max for s in summaries])
                axes.errorbar(workers, [s.median for s in summaries],
                              yerr=panels.error_bars(summaries), color=colour, linestyle=style,
                              marker=marker, capsize=4, label=f"{label}, {kind}")
    axes.set_xticks(sorted(counts))
    axes.margins(x=0.05)
    axes.set_xlabel("workers (one per processor)")
    axes.set_ylabel("bandwidth (GB/s), median and min..max: higher is better")
    axes.set_title("Memory bandwidth against workers (Torvane)")
    axes.grid(True, alpha=0.3)
    axes.set_ylim(0, highest * panels.TOP_MARGIN)
    axes.legend(loc="best", fontsize="small")


SWEEP = declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_sweep_options,
    settle_options=settle_sweep_options,
    is_wanted=lambda options: options.scaling,
    check=check_sweep,
    settings=lambda options: {"scaling_order": options.scaling_order},
    start=lambda options, machine: placement.sweep(options.scaling_order),
    steps=lambda sweep: [Step([], processors) for _, processors in sweep],
    step_text=lambda step: f"Torvane, {len(step.processors)} "
                           f"{plural(len(step.processors), 'worker')}",
    add_rows=add_sweep_rows,
    take=take_sweep,
    check_settings=check_sweep_settings,
    check_row=check_sweep_row,
    row_points=lambda measurement: ([("worker count", measurement["key"].rsplit("_", 1)[0],
                                      measurement["workers"])] if "workers" in measurement else []),
    row_place=lambda key: 0 if key.startswith(SCALING_KEYS) else None,
    table_lines=sweep_lines,
    panels=panels.panel_where(has_scaling, scaling_panel))
