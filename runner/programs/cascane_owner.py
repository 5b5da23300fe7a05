"""Cascane with an owner (--cache-to-cache), run once before the rounds: the load of a
line that another core holds clean or modified, from processor 0 as Pellicot's hand-offs
are, its owners Pellicot's partners (the first processor of the next core, and of the
next L3 group where there is one), over a set of half the owner's L2, so that every line
of it stays in the owner's private cache."""
import dataclasses

from machine import caches, description
from programs import declarations, output, pellicot
from programs.cascane import DECLARATION, OUTPUT_LIMIT_BYTES, TIMEOUT_SECONDS, UNIT, parse_cascane
from programs.program import Step
from results import measurements

WALKER = 0
ACCESSES = (("read", "clean"), ("write", "modified"))
GROUPS = (pellicot.SAME_L3, pellicot.OTHER_L3)
LINE_BYTES = 64


def row_key(state_word, group):
    return f"cache_to_cache_{state_word}_{group.split()[0]}_l3"


def row_name(state_word, group):
    return f"Load from another core, {state_word}, {group}"


ROW_KEYS = [row_key(word, group) for group in GROUPS for _, word in ACCESSES]


def set_bytes(l2_bytes):
    """Half the owner's L2 in whole lines."""
    return l2_bytes // 2 // LINE_BYTES * LINE_BYTES


def start(options, machine):
    """{group: owner} for the pairs the topology admits (none where it is unknown or
    processor 0 is not the tool's to use), and the set's size (None without an L2)."""
    processors = pellicot.pinned_processors(machine)
    expected = description.expected_hand_offs(machine.get("hand_off_topology") or {})
    owners = {}
    if expected is not None and not machine.get("first_usable_processor"):
        partners = [processor for processor in processors if processor != WALKER]
        for group, admitted in zip(GROUPS, expected):
            if admitted and partners:
                owners[group] = partners.pop(0)
    l2 = caches.machine_cache_sizes(0).get("l2")
    return {"owners": owners, "bytes": set_bytes(l2) if l2 else None}


def steps(state):
    if not state["bytes"]:
        return []
    size = str(state["bytes"])
    return [Step(["--quiet", "--processor", str(WALKER), "--owner", str(owner), "--owner-access", access,
                  "--from", size, "--to", size])
            for owner in state["owners"].values() for access, _ in ACCESSES]


def step_row(state, step):
    """(state word, group) of a step."""
    owner = int(step.arguments[step.arguments.index("--owner") + 1])
    access = step.arguments[step.arguments.index("--owner-access") + 1]
    group = next(group for group, processor in state["owners"].items() if processor == owner)
    return dict(ACCESSES)[access], group


def measurement(key, name):
    return measurements.new_measurement(key, name, UNIT, "lower", own_repeat=1)


def add_rows(state, row):
    for group in GROUPS:
        for _, word in ACCESSES:
            target = row(measurement, row_key(word, group), row_name(word, group))
            if group not in state["owners"] or not state["bytes"]:
                measurements.revise(target, own_repeat=0)  # no such pair, or no L2 to size the set by


def take(run, step, state, row, warnings):
    word, group = step_row(state, step)
    target = row(measurement, row_key(word, group), row_name(word, group))
    points, error = output.read_run(run, parse_cascane)
    if points is None:
        measurements.record(target, error=error)
        return error
    if len(points) != 1:
        error = f"it printed {len(points)} rows for one working-set size"
        measurements.record(target, error=error)
        return error
    measurements.record(target, value=points[0]["ns"], disturbed="disturbed" in points[0])
    return None


def add_options(parser):
    parser.add_argument("--cache-to-cache", action="store_true",
                        help="also run Cascane once with an owner: the load of a line another core "
                             "holds clean or modified, within the L3 group and across")


CACHE_TO_CACHE = dataclasses.replace(declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS, output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_options,
    is_wanted=lambda options: options.cache_to_cache,
    once_per_run=True,
    start=start,
    steps=steps,
    pinned=lambda state, step: [WALKER, int(step.arguments[step.arguments.index("--owner") + 1])],
    step_text=lambda step: "Cascane, loads from another core's cache, once in the run",
    add_rows=add_rows,
    take=take,
    row_place=lambda key: ROW_KEYS.index(key) if key in ROW_KEYS else None), section=None)
