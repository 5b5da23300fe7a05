"""Pellicot, core-to-core hand-offs: its output contract, its one or two result lines
named by the pairs this machine's topology admits, its rows and its panel."""
import math
import re

from machine import description
from programs import declarations, output
from programs.program import Step
from report import panels
from results import measurements

# About ten times a usual run, a few seconds per measured pair after its calibration,
# so that only a run that hangs meets it.
TIMEOUT_SECONDS = 600
OUTPUT_LIMIT_BYTES = 1 << 20

CENSUS_FAILURE = re.compile(r"GetLogicalProcessorInformation is not supported"
                            r"|Error: Allocation failure|Error: [0-9]+")
GATE_LINE = "Error! This module work only on AMD Zen."

# Pellicot: maybe a census failure message (no line end), maybe the processor gate's
# warning, then up to two hand-off times in nanoseconds in iostream's default format.

def is_default_float_format(text):
    """Whether the text is how C++'s default stream format (printf's %g, six
    significant digits) writes some positive finite number."""
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?(e[+-][0-9]{2,3})?", text):
        return False
    value = float(text)
    if not (value > 0 and math.isfinite(value)):
        return False
    # Some C runtimes write three exponent digits where others write two.
    canonical = re.sub(r"e([+-])0?([0-9]{2})$", r"e\1\2", text)
    return "%g" % value == canonical


def parse_pellicot(stdout, end):
    """(whether it warned that the processor is not AMD family 23, [ns per hand-off])."""
    census = CENSUS_FAILURE.match(stdout.decode("ascii", errors="replace"))
    if census:
        raise ValueError(f"its processor census failed ({census.group(0)!r}), so no hand-off "
                         f"could be measured")
    lines = output.split_lines(stdout, end)
    warned = bool(lines) and lines[0] == GATE_LINE
    results = lines[1:] if warned else lines
    if len(results) > 2:
        raise ValueError(f"printed {len(results)} result lines where at most 2 are possible")
    for line in results:
        if not is_default_float_format(line):
            raise ValueError(f"its line {line!r} is not a positive number of nanoseconds")
    return warned, [float(output.figure(line, "its hand-off time")) for line in results]


SAME_L3, OTHER_L3, UNNAMED_PAIR = "same L3 group", "other L3 group", "unnamed pair"
HAND_OFF_PAIRS = (SAME_L3, OTHER_L3, UNNAMED_PAIR)


def name_hand_offs(values, expected):
    """Names Pellicot's result lines by the pairs that the topology admits.

    Two lines are always the same-group then the other-group hand-off. One line is
    either, so it is named by the topology when that is known and admits exactly one
    pair, and left unnamed when the topology is unknown. A count of lines that the
    known topology cannot produce is an error."""
    if expected is None:
        if len(values) == 2:
            return {SAME_L3: values[0], OTHER_L3: values[1]}
        return {UNNAMED_PAIR: values[0]} if values else {}
    pairs = [pair for pair, admitted in zip((SAME_L3, OTHER_L3), expected) if admitted]
    if len(values) != len(pairs):
        raise ValueError(f"printed {len(values)} result lines, but this machine's topology "
                         f"admits {len(pairs)} ({', '.join(pairs) or 'no pair'})")
    return dict(zip(pairs, values))

KEYS = ("hand_off_same_l3", "hand_off_other_l3", "hand_off_unnamed")


def hand_off_measurement(pair):
    key = "hand_off_" + {SAME_L3: "same_l3", OTHER_L3: "other_l3", UNNAMED_PAIR: "unnamed"}[pair]
    name = f"Hand-off, {pair}"
    return measurements.new_measurement(key, name, "ns", "lower")


def start(options, machine):
    """Which pairs this machine admits ((same group, other group), None where its
    topology is unknown), its processor's identity, for the notes, and why Pellicot
    cannot run, or None."""
    first = machine.get("first_usable_processor")
    return {"expected": description.expected_hand_offs(machine["hand_off_topology"]),
            "processor_id": machine.get("processor_id"),
            "not_run": None if not first else not_run_reason(first),
            "pinned": pinned_processors(machine)}


def not_run_reason(first):
    # Its partners are placed from processor 0 by design, so no other processor stands in.
    return (f"Pellicot was not run: it measures its hand-offs from processor 0, which this "
            f"tool may not use (its affinity or cpuset starts at processor {first}); run the "
            f"tool where processor 0 is usable for the hand-off rows")


def pinned_processors(machine):
    """Processor 0, where Pellicot's main side runs, and the partners its census picks
    by the same divisions: the first processor of the next core, and that of the next
    L3 group, where the topology admits each."""
    topology = machine.get("hand_off_topology") or {}
    expected = description.expected_hand_offs(topology)
    logical, cores = machine.get("logical_processors"), topology.get("cores")
    if expected is None or not isinstance(logical, int) or not cores:
        return [0]
    per_core = logical // cores
    partners = [per_core if expected[0] else 0,
                per_core * (cores // topology["l3_groups"]) if expected[1] else 0]
    return sorted({0, *partners})


def add_rows(state, row):
    """The rows of the pairs the topology admits; none where it is unknown, since the
    runs then name their lines themselves. Where Pellicot cannot run, each row it
    would fill has failed once, for that reason, and the others none."""
    expected = state["expected"]
    if expected is not None:
        for pair, admitted in zip((SAME_L3, OTHER_L3), expected):
            target = row(hand_off_measurement, pair)
            if not admitted:
                target["repeat"] = 0  # planned for no run: the topology has no such pair
    if state["not_run"]:
        pairs = [pair for pair, admitted in zip((SAME_L3, OTHER_L3), expected) if admitted] \
            if expected is not None else [UNNAMED_PAIR]
        for pair in pairs:
            target = row(hand_off_measurement, pair)
            target["repeat"] = 1
            measurements.record(target, error=state["not_run"])


def not_run_lines(result):
    """Under the table, why Pellicot's rows failed where it was not run at all."""
    if any(run.get("program") == "Pellicot" for run in result["runs"]):
        return []
    return sorted({repeat["error"] for measurement in result["measurements"]
                   if measurement["key"] in KEYS for repeat in measurement["repeats"]
                   if repeat["error"]})


def pellicot_gate_note(processor_id):
    """Pellicot prints its line on every processor but AMD's family 23 (Zen and Zen 2),
    on a Zen 3 or Zen 4 (family 25) too, and measures all the same; the note says so,
    lest the line read as a failure."""
    processor_id = processor_id if isinstance(processor_id, dict) else {}
    vendor, family = processor_id.get("vendor"), processor_id.get("family")
    parts = [str(vendor)] if vendor is not None else []
    parts += [f"family {family}"] if family is not None else []
    found = (f"this processor is {' '.join(parts)}" if parts
             else "the tool could not read this processor's vendor and family")
    return (f"Pellicot printed {GATE_LINE!r}: its processor check accepts AMD family "
            f"23 only, and {found}. It measured all the same.")


def take_pellicot(run, step, state, row, warnings):
    expected, processor_id = state["expected"], state["processor_id"]

    def parse(stdout, end):
        warned, values = parse_pellicot(stdout, end)
        return warned, name_hand_offs(values, expected)

    parsed, error = output.read_run(run, parse)
    if parsed is None:
        # The error belongs to every pair this machine admits. With the topology unknown
        # it belongs to every row a run may fill, so that the rows the other runs fill
        # still hold one entry per run.
        if expected is None:
            admitted = dict.fromkeys(HAND_OFF_PAIRS, True)
        else:
            admitted = dict(zip((SAME_L3, OTHER_L3), expected))
        for pair, admits in admitted.items():
            if admits:
                measurements.record(row(hand_off_measurement, pair), error=error)
        return error
    warned, named = parsed
    if warned:
        note = pellicot_gate_note(processor_id)
        if note not in warnings:
            warnings.append(note)
    pairs = [SAME_L3, OTHER_L3]
    if UNNAMED_PAIR in named:
        pairs = [UNNAMED_PAIR]
        note = ("Pellicot printed one hand-off time, of either the same or the other L3 group; "
                "this machine's topology could not be read to tell which.")
        if note not in warnings:
            warnings.append(note)
    for pair in pairs:
        target = row(hand_off_measurement, pair)
        if measurements.planned_repeats(target, None) != 0:
            measurements.record(target, value=named.get(pair))
    return None


def hand_off_values(result):
    return panels.values_of(result, lambda key: key.startswith("hand_off"))


def hand_off_panel(axes, runs, labels):
    panels.points_panel(axes, runs, labels, hand_off_values, "Core-to-core hand-offs (Pellicot)",
                        "one-way hand-off (ns), lower is better", "%.0f")


PROGRAM = declarations.program(
    declarations.named("Pellicot"), timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    start=start,
    steps=lambda state: [] if state["not_run"] else [Step([])],
    pinned=lambda state, step: state.get("pinned", [0]),
    step_text=lambda step: "Pellicot, core-to-core hand-offs",
    add_rows=add_rows,
    take=take_pellicot,
    row_place=lambda key: KEYS.index(key) if key in KEYS else None,
    table_lines=not_run_lines,
    panels=panels.panel_where(hand_off_values, hand_off_panel))
