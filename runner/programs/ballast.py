"""Ballast, latency under memory load (--loaded): its arguments, its CSV read by the
contract, the three rows it fills, its curves as saved in the JSON (`loaded_latency`,
one record per Ballast run) and the latency-against-bandwidth panel of the picture."""
import statistics

from machine import memory_nodes, numbering
from programs import ballast_nodes, declarations, output
from programs.program import Step
from report.panels import panel_where, run_style
from results import measurements
from results.checking import describe, expect, run_records
from results.measurements import MIB_PER_S_TO_GB_PER_S

# About ten times its usual 20 s; a few dozen short rows.
TIMEOUT_SECONDS = 180
OUTPUT_LIMIT_BYTES = 1 << 20

TRAFFICS = ("read", "write", "copy")
DECLARATION = declarations.named("Ballast")
HEADER = DECLARATION.csv_header
ROW = DECLARATION.row()
POINT_FIELDS = ("delay", "load_threads", "bandwidth_mib_s", "latency_ns", "pages_on_node")

IDLE, AT_PEAK, PEAK = "loaded_latency_idle", "loaded_latency_at_peak", "loaded_peak_bandwidth"
# (key, name, the column it reads, better).
ROWS = [(IDLE, "Loaded latency, idle", "latency_ns", "lower"),
        (AT_PEAK, "Loaded latency, at peak bandwidth", "latency_ns", "lower"),
        (PEAK, "Peak bandwidth under load", "bandwidth_mib_s", "higher")]
COLUMNS = {key: column for key, _, column, _ in ROWS}
UNITS = {column: DECLARATION.unit(column) for column in COLUMNS.values()}
KEYS = [key for key, *_ in ROWS]
# The rows of one node's curve, with --numa.
NODE_NAMES = {IDLE: "Loaded latency, node {}, idle", AT_PEAK: "Loaded latency, node {}, at peak load",
              PEAK: "Peak load bandwidth, node {}"}


def arguments(traffic, latency_processor=0):
    """No progress, since the tool takes anything on standard error as a fault; the
    latency thread on the first processor the tool may use (Ballast's own choice is
    processor 0), the load threads on the others."""
    return ["--quiet", "--latency-processor", str(latency_processor), "--traffic", traffic]


def parse_ballast(stdout, end):
    """The points of Ballast's CSV in the order run, as records named by its columns;
    raises ValueError where the output breaks its contract."""
    points = []
    for number, line, match in output.csv_rows(
            stdout, end, HEADER, ROW,
            "a row of a delay, a thread count, a whole MiB/s, ns with two decimals and a share of "
            "pages with three"):
        values = [output.figure(text, f"its line {number}: {field}")
                  for text, field in zip(match.groups(), POINT_FIELDS)]
        point = dict(zip(POINT_FIELDS, (*values[:3], float(values[3]), float(values[4]))))
        if point["pages_on_node"] > 1:
            raise ValueError(f"its line {number} {line!r} has more than all of its pages on the node")
        if match[6] is not None:
            point["disturbed"] = output.disturbed_share(match[6])
        if point["latency_ns"] == 0:
            raise ValueError(f"its line {number} {line!r} has a latency of 0.00 ns, and no load takes none")
        points.append(point)
    check_points(points, lambda index: f"its line {index + 2}")
    return points


def check_points(points, where):
    """A curve as Ballast makes it: loaded points, then one without load threads."""
    if not points:
        raise ValueError("no point at all, not even the idle one")
    *loaded, idle = points
    if idle["load_threads"] != 0 or idle["bandwidth_mib_s"] != 0:
        raise ValueError(f"{where(len(points) - 1)} is not the idle point: its load threads or its "
                         f"bandwidth are not 0")
    for index, point in enumerate(loaded):
        if point["load_threads"] == 0:
            raise ValueError(f"{where(index)} has no load threads, but only the last point may be idle")


def read_points(points):
    """{row key: the point it reads}: the idle point; the point of most bandwidth (the
    first such point where several tie) for the latency at it and that bandwidth."""
    *loaded, idle = points
    chosen = {IDLE: idle}
    if loaded:
        peak = max(loaded, key=lambda point: point["bandwidth_mib_s"])
        chosen.update({AT_PEAK: peak, PEAK: peak})
    return chosen


def figures(points):
    """{row key: value} of the points each row reads."""
    return {key: point[COLUMNS[key]] for key, point in read_points(points).items()}


def measurement(key):
    base, node = ballast_nodes.split_key(key)
    _, name, column, better = next(row for row in ROWS if row[0] == base)
    return measurements.new_measurement(key, name if node is None else NODE_NAMES[base].format(node),
                                        UNITS[column], better)


def row_key(key, node):
    return key if node is None else ballast_nodes.node_key(key, node)


def take_ballast(run, step, curves, row, warnings):
    """Records the run's row values, appends its curve to `curves`; returns the error or None."""
    node = ballast_nodes.step_node(step) if step is not None else None
    points, error = output.read_run(run, parse_ballast)
    chosen = read_points(points) if points else {}
    values = figures(points) if points else {}
    for key in KEYS:
        disturbed = "disturbed" in chosen.get(key, {})
        measurements.record(row(measurement, row_key(key, node)), value=values.get(key), error=error,
                            disturbed=disturbed)
    for point in {id(point): point for point in chosen.values() if "disturbed" in point}.values():
        note = output.disturbed_note("Ballast", f"point of delay {point['delay']} with "
                                     f"{point['load_threads']} load threads", point["disturbed"])
        if note not in warnings:
            warnings.append(note)
    if points:
        curves.append({"program": run.path, "arguments": run.arguments, "points": points,
                       **({} if node is None else {"memory_node": node})})
    return error


# Reading a saved run.

def check_section(curves):
    """The `loaded_latency` section as the tool saves it; raises ValueError."""
    for where, curve in run_records(curves, "loaded_latency"):
        node = curve.get("memory_node", 0)
        if type(node) is not int or node < 0:
            raise ValueError(f"{where}.memory_node is {describe(node)}, not a node's number")
        points = expect(curve, "points", list, where)
        for number, point in enumerate(points):
            at = f"{where}.points[{number}]"
            if type(point) is not dict:
                raise ValueError(f"{at} is {describe(point)}, not an object")
            for field in POINT_FIELDS[:3]:
                if type(point.get(field)) is not int or point[field] < 0:
                    raise ValueError(f"{at}.{field} is {describe(point.get(field))}, not a whole number "
                                     f"of at least 0")
            latency = point.get("latency_ns")
            if type(latency) not in (int, float) or not 0 < latency < float("inf"):
                raise ValueError(f"{at}.latency_ns is {describe(latency)}, not a positive number")
            # Runs saved before Ballast counted its pages' places have none.
            share = point.get("pages_on_node", 1)
            if type(share) not in (int, float) or not 0 <= share <= 1:
                raise ValueError(f"{at}.pages_on_node is {describe(share)}, not a share from 0 to 1")
            output.check_disturbed(point, at)
        check_points(points, lambda number: f"{where}.points[{number}]")


# The picture.

def curve(run, node=None):
    """(bandwidths in GB/s, latencies in ns) of a saved run's curve of the memory node
    (None: the plain one): per point, in the order run, the median over its Ballast
    runs of those that ran the same delays."""
    curves = [c for c in run.get("loaded_latency") or [] if c.get("memory_node") == node]
    if not curves:
        return [], []
    delays = [point["delay"] for point in curves[0]["points"]]
    alike = [c["points"] for c in curves if [point["delay"] for point in c["points"]] == delays]
    bandwidths = [statistics.median(points[i]["bandwidth_mib_s"] for points in alike) * MIB_PER_S_TO_GB_PER_S
                  for i in range(len(delays))]
    latencies = [statistics.median(points[i]["latency_ns"] for points in alike) for i in range(len(delays))]
    return bandwidths, latencies


def curve_nodes(run):
    """The memory nodes of a run's curves, None for the plain one first."""
    nodes = {c.get("memory_node") for c in run.get("loaded_latency") or []}
    return sorted(nodes, key=lambda node: -1 if node is None else node)


def has_curve(run):
    return any(curve(run, node)[0] for node in curve_nodes(run))


def curve_panel(axes, runs, labels):
    """Every run's curves in one panel: a colour per run, a marker per memory node."""
    for index, (run, label) in enumerate(zip(runs, labels)):
        colour, style = run_style(index)
        for number, node in enumerate(curve_nodes(run)):
            bandwidths, latencies = curve(run, node)
            if bandwidths:
                axes.plot(bandwidths, latencies, color=colour, linestyle=style, marker="osD^v<>"[number % 7],
                          label=label if node is None else f"{label}, node {node}")
    axes.set_xlabel("bandwidth of the load threads (GB/s), median per point")
    axes.set_ylabel("latency per load (ns), median per point: lower is better")
    axes.set_title("Latency under memory load (Ballast)")
    axes.grid(True, alpha=0.3)
    axes.set_xlim(left=0)
    axes.set_ylim(bottom=0)
    axes.legend(loc="best", fontsize="small")


def add_options(parser):
    parser.add_argument("--loaded", action="store_true",
                        help="also run Ballast once per round: the latency of loads under "
                             "memory load, from full load to idle, its curve saved whole; with "
                             "--numa a curve per memory node")
    parser.add_argument("--traffic", choices=TRAFFICS,
                        help="the load of --loaded: read, write or copy (default read)")


def settle_options(options, error):
    if options.traffic and not options.loaded:
        error("--traffic sets the load of --loaded; give both")
    options.traffic = (options.traffic or "read") if options.loaded else None


def start(options, machine):
    """The plain curve, or with --numa one per memory node the machine record lists."""
    state = {"traffic": options.traffic, "curves": [], "processor": numbering.first_usable(machine),
             "nodes": None, "node_processors": []}
    if getattr(options, "numa", False):
        nodes, processors = memory_nodes.memory_nodes(machine or {}), memory_nodes.first_node_processors(machine or {})
        if nodes and processors:
            state.update(nodes=nodes, node_processors=processors)
    return state


def steps(state):
    if state["nodes"] is None:
        return [Step(arguments(state["traffic"], state["processor"]))]
    return [Step(ballast_nodes.node_arguments(lambda latency: arguments(state["traffic"], latency), node,
                                              state["node_processors"]))
            for node in state["nodes"]]


def add_rows(state, row):
    nodes = state["nodes"] or [None]
    return [row(measurement, row_key(key, node)) for node in nodes for key in KEYS]


def step_text(step):
    traffic = step.arguments[step.arguments.index("--traffic") + 1]
    node = ballast_nodes.step_node(step)
    return f"Ballast, latency under {traffic} load" + ("" if node is None else f", memory of node {node}")


def row_place(key):
    base, node = ballast_nodes.split_key(key)
    if base not in KEYS:
        return None
    return KEYS.index(base) + (0 if node is None else len(KEYS) * (node + 1))


PROGRAM = declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_options,
    settle_options=settle_options,
    is_wanted=lambda options: options.loaded,
    settings=lambda options: {"traffic": options.traffic},
    start=start,
    steps=steps,
    # The latency thread on its processor, a load thread on every other.
    pinned=lambda state, step: numbering.usable_processors(),
    step_text=step_text,
    add_rows=add_rows,
    take=lambda run, step, state, row, warnings: take_ballast(run, step, state["curves"], row,
                                                              warnings),
    saved_section=lambda state: state["curves"],
    check_section=check_section,
    row_place=row_place,
    panels=panel_where(has_curve, curve_panel))
