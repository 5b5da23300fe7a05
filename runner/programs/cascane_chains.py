"""Cascane's loads in flight (--parallel-loads), run once before the rounds: Cascane
with --chains K, K = 1, 2, 4, 8 and 16, at the memory size (the largest of its default
sweep), and from the curve of time per load against K two rows: the K past which more
walks at once bring the time per load down by less than a tenth, and the bandwidth of
random 64-byte loads at the best K. With --numa, one curve per memory node (memory-only
nodes included), its set bound there with --memory-node and walked from the first
node's first processor; a curve some of whose sets lay partly elsewhere is measured all
the same, its rows marked misplaced and a note naming it."""
import dataclasses

from machine import caches, memory_nodes, numbering
from programs import declarations, output
from programs.cascane import DECLARATION, OUTPUT_LIMIT_BYTES, TIMEOUT_SECONDS, parse_cascane, processor_of
from programs.cascane_panel import size_text
from programs.meridel_heatmap import LEAST_PAGES_ON_NODE, MISPLACED
from programs.program import Step
from report.panels import panel_where, run_style
from results import measurements
from results.checking import describe, expect, expect_count

CHAINS = (1, 2, 4, 8, 16)
# More walks at once that take less than this off the time per load gain nothing more.
LEAST_FALL = 0.10
LOAD_BYTES = 64
LEAST_MEMORY_BYTES = 1 << 30
MEBIBYTE = 1 << 20

IN_FLIGHT = ("memory_loads_in_flight", "Loads in flight, memory")
BANDWIDTH = ("memory_random_access_bandwidth", "Random-access bandwidth, memory")


def loads_in_flight(curve):
    """The K of [(K, ns per load)], ascending by K, past which the next K takes less than
    LEAST_FALL off the time per load; the last K where every step takes more."""
    for (chains, ns), (_, next_ns) in zip(curve, curve[1:]):
        if next_ns > ns * (1 - LEAST_FALL):
            return chains
    return curve[-1][0]


def random_access_mib_s(ns_per_load):
    """64 bytes a load at this time per load, in MiB/s."""
    return LOAD_BYTES / (ns_per_load * 1e-9) / MEBIBYTE


def memory_bytes(machine, l3_bytes):
    """The largest size of Cascane's default sweep without the limit of free memory:
    1 GiB, or 8 times the machine's L3 (every group's) where that is larger."""
    groups = (machine.get("hand_off_topology") or {}).get("l3_groups")
    total = l3_bytes * groups if l3_bytes and type(groups) is int and groups > 0 else 0
    return max(LEAST_MEMORY_BYTES, 8 * total)


def start(options, machine):
    """The size, and {node or None: the processor the node's curve is walked from}: one
    curve on Cascane's usual processor, or with --numa one per memory node, each from
    the first node's first processor."""
    processor = processor_of(machine)
    size = memory_bytes(machine, caches.machine_cache_sizes(processor).get("l3"))
    walkers = {None: numbering.programs_number(processor)}
    if getattr(options, "numa", False):
        nodes, processors = memory_nodes.memory_nodes(machine), memory_nodes.first_node_processors(machine)
        if nodes and processors:
            walkers = {node: processors[0] for node in nodes}
    return {"bytes": size, "walkers": walkers, "curves": {node: [] for node in walkers}}


def row_key(key, node):
    return key if node is None else f"{key}_node{node}"


def row_name(name, node):
    return name if node is None else f"{name}, node {node}"


def in_flight_measurement(node):
    return measurements.new_measurement(row_key(IN_FLIGHT[0], node), row_name(IN_FLIGHT[1], node), "loads",
                                        "higher", own_repeat=1)


def bandwidth_measurement(node):
    return measurements.new_measurement(row_key(BANDWIDTH[0], node), row_name(BANDWIDTH[1], node), "MiB/s",
                                        "higher", own_repeat=1)


def steps(state):
    size = str(state["bytes"])
    return [Step(["--quiet", "--processor", str(processor), "--from", size, "--to", size, "--chains", str(chains),
                  *([] if node is None else ["--memory-node", str(node)])])
            for node, processor in state["walkers"].items() for chains in CHAINS]


def flag_value(step, flag):
    return int(step.arguments[step.arguments.index(flag) + 1]) if flag in step.arguments else None


def step_point(state, step):
    """(node, K) of a step: the node its set was bound to, None for the one curve."""
    return flag_value(step, "--memory-node"), flag_value(step, "--chains")


def step_text(step):
    node = flag_value(step, "--memory-node")
    return (f"Cascane, {flag_value(step, '--chains')} walks at once at the memory size"
            f"{'' if node is None else f' of node {node}'}, once in the run")


def add_rows(state, row):
    for node in state["walkers"]:
        row(in_flight_measurement, node)
        row(bandwidth_measurement, node)


def take(run, step, state, row, warnings):
    """Keeps the step's point; the node's rows once its last K is in."""
    node, chains = step_point(state, step)
    points, error = output.read_run(run, parse_cascane)
    if points is not None and len(points) != 1:
        points, error = None, f"it printed {len(points)} rows for one working-set size"
    if points is None:
        state["curves"][node].append({"chains": chains, "error": True})
        if chains == CHAINS[-1]:
            record_rows(state, node, row, warnings)
        return error
    point = {"chains": chains, "ns": points[0]["ns"]}
    for field in ("pages_on_node", "disturbed"):
        if field in points[0]:
            point[field] = points[0][field]
    state["curves"][node].append(point)
    if chains == CHAINS[-1]:
        record_rows(state, node, row, warnings)
    return None


def record_rows(state, node, row, warnings):
    """The node's two rows from its whole curve; none where a K failed, since either row
    needs every point."""
    in_flight, bandwidth = row(in_flight_measurement, node), row(bandwidth_measurement, node)
    points = state["curves"][node]
    if any("error" in point for point in points):
        measurements.record(in_flight, error="a walk of the curve failed")
        measurements.record(bandwidth, error="a walk of the curve failed")
        state["curves"][node] = [point for point in points if "error" not in point]
        return
    curve = [(point["chains"], point["ns"]) for point in points]
    disturbed = any("disturbed" in point for point in points)
    misplaced = [point for point in points if point.get("pages_on_node", 1) < LEAST_PAGES_ON_NODE]
    marks = [MISPLACED] if misplaced else []
    found = loads_in_flight(curve)
    measurements.record(in_flight, value=found, disturbed=disturbed, marks=marks)
    best = min(points, key=lambda point: point["ns"])
    measurements.record(bandwidth, value=round(random_access_mib_s(best["ns"])), disturbed=disturbed, marks=marks)
    if misplaced:
        named = ", ".join(f"{point['chains']} walks ({point['pages_on_node']:.3f})" for point in misplaced)
        warnings.append(f"{row_name(IN_FLIGHT[1], node)}: Cascane found less than {LEAST_PAGES_ON_NODE:.2f} of "
                        f"the set's pages on node {node} after the walks of {named}: they loaded other nodes' "
                        f"memory as well, and the node's rows are marked {MISPLACED}. Likely causes: a node too "
                        f"full to hold the set, or automatic NUMA balancing moving its pages "
                        f"(/proc/sys/kernel/numa_balancing).")
    if found == CHAINS[-1]:
        warnings.append(f"{row_name(IN_FLIGHT[1], node)}: the time per load still fell by a tenth or more "
                        f"from {CHAINS[-2]} walks to {CHAINS[-1]}, the most Cascane makes at once; the memory "
                        f"keeps at least that many loads in flight.")


def saved_section(state):
    """{"bytes", "curves": [{"node" (null for one curve), "points": [{"chains", "ns"}]}]},
    each point of a node's curve with its `pages_on_node` (none in runs saved before
    the sets were bound to their node) and a disturbed one with its share."""
    return {"bytes": state["bytes"],
            "curves": [{"node": node, "points": points} for node, points in state["curves"].items() if points]}


def check_section(section):
    if not isinstance(section, dict):
        raise ValueError(f"parallel_loads is {describe(section)}, not an object")
    expect_count(section, "bytes", "parallel_loads", minimum=1)
    for index, curve in enumerate(expect(section, "curves", list, "parallel_loads")):
        where = f"parallel_loads.curves[{index}]"
        if not isinstance(curve, dict) or not (curve.get("node") is None or type(curve["node"]) is int):
            raise ValueError(f"{where} is {describe(curve)}, not a curve of a node or of none")
        for point in expect(curve, "points", list, where):
            if not (isinstance(point, dict) and point.get("chains") in CHAINS
                    and type(point.get("ns")) in (int, float) and 0 < point["ns"] < float("inf")
                    and ("pages_on_node" not in point or (type(point["pages_on_node"]) in (int, float)
                                                          and 0 <= point["pages_on_node"] <= 1))
                    and ("disturbed" not in point or output.is_share(point["disturbed"]))):
                raise ValueError(f"{where} holds {describe(point)}, not a point of walks at once "
                                 f"({', '.join(map(str, CHAINS))}), positive ns and maybe a share of pages "
                                 f"on the node and a disturbed share")


def has_curve(run):
    return any(curve["points"] for curve in run.get("parallel_loads", {}).get("curves", []))


def panel(axes, runs, labels):
    """Time per load against walks at once, a line per curve of every saved run."""
    line = 0
    for run, label in zip(runs, labels):
        section = run.get("parallel_loads")
        for curve in (section or {}).get("curves", []):
            if not curve["points"]:
                continue
            colour, style = run_style(line)
            line += 1
            where = "" if curve["node"] is None else f", node {curve['node']}"
            axes.plot([point["chains"] for point in curve["points"]], [point["ns"] for point in curve["points"]],
                      color=colour, linestyle=style, marker="o", linewidth=1,
                      label=f"{label}{where} ({size_text(section['bytes'])})")
    axes.set_xscale("log", base=2)
    axes.set_xticks(CHAINS)
    axes.set_xticklabels([str(chains) for chains in CHAINS])
    axes.minorticks_off()
    axes.set_yscale("log")
    axes.set_xlabel("walks of the chain at once (loads in flight)")
    axes.set_ylabel("time per load (ns): lower is better")
    axes.set_title("Loads in flight to memory (Cascane --chains)")
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(loc="upper right", fontsize="small")


def row_place(key):
    for offset, (own, _) in enumerate((IN_FLIGHT, BANDWIDTH)):
        if key == own:
            return offset
        if key.startswith(own + "_node") and key[len(own) + 5:].isdigit():
            return 2 * (int(key[len(own) + 5:]) + 1) + offset
    return None


def add_options(parser):
    parser.add_argument("--parallel-loads", action="store_true",
                        help="also run Cascane once with 1, 2, 4, 8 and 16 walks at once at the memory size: "
                             "how many loads the memory keeps in flight, and the bandwidth of random loads "
                             "(per memory node with --numa)")


PARALLEL_LOADS = dataclasses.replace(declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS, output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_options,
    is_wanted=lambda options: options.parallel_loads,
    once_per_run=True,
    start=start,
    steps=steps,
    pinned=lambda state, step: [int(step.arguments[step.arguments.index("--processor") + 1])],
    step_text=step_text,
    add_rows=add_rows,
    take=take,
    saved_section=saved_section,
    check_section=check_section,
    row_place=row_place,
    panels=panel_where(has_curve, panel)), section="parallel_loads")
