"""Pellicot, core-to-core hand-offs: its output contract, its one or two result lines
named by the pairs this machine's topology admits, its rows and its panel."""
import dataclasses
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
    if len(results) > len(DECLARATION.lines):
        raise ValueError(f"printed {len(results)} result lines where at most "
                         f"{len(DECLARATION.lines)} are possible")
    for line in results:
        if not is_default_float_format(line):
            raise ValueError(f"its line {line!r} is not a positive number of nanoseconds")
    return warned, [float(output.figure(line, "its hand-off time")) for line in results]


DECLARATION = declarations.named("Pellicot")
# Its result lines, by the pairs they measure; a lone line on a topology that cannot be
# read measures either.
SAME_L3, OTHER_L3 = DECLARATION.lines
UNNAMED_PAIR = "unnamed pair"
HAND_OFF_PAIRS = (SAME_L3, OTHER_L3, UNNAMED_PAIR)
# The unit of each pair's line; an unnamed line is one of the two, which share a unit.
UNITS = {pair: DECLARATION.unit(SAME_L3 if pair == UNNAMED_PAIR else pair) for pair in HAND_OFF_PAIRS}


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
    return measurements.new_measurement(key, name, UNITS[pair], "lower")


def start(options, machine):
    """Which pairs this machine admits ((same group, other group), None where its
    topology is unknown), its processor's identity, for the notes, and why Pellicot
    is not run, or None."""
    first = machine.get("first_usable_processor")
    return {"expected": description.expected_hand_offs(machine["hand_off_topology"]),
            "processor_id": machine.get("processor_id"),
            "not_run": None if not first else NO_PROCESSOR_0,
            "pinned": pinned_processors(machine)}


# Its partners are placed from processor 0 by design, so no other processor stands in.
NO_PROCESSOR_0 = "not measured: processor 0 is not one this process may use"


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
    runs then name their lines themselves. Where Pellicot is not run, each row it would
    fill says why, and fails nothing."""
    expected = state["expected"]
    if expected is not None:
        for pair, admitted in zip((SAME_L3, OTHER_L3), expected):
            target = row(hand_off_measurement, pair)
            if not admitted:
                measurements.revise(target, own_repeat=0)  # planned for no run: the topology has no such pair
    if state["not_run"]:
        pairs = [pair for pair, admitted in zip((SAME_L3, OTHER_L3), expected) if admitted] \
            if expected is not None else [UNNAMED_PAIR]
        for pair in pairs:
            measurements.revise(row(hand_off_measurement, pair), own_repeat=0, not_measured=state["not_run"])


# What Pellicot says on standard error of a pin that failed, the run carrying on: the
# main thread's, or the partner's of one of its result lines (counted from 1).
PIN_FAILED = re.compile(r"Pellicot: (?:the main thread|the partner of result line ([12])) could not be "
                        r"pinned to logical processor ([0-9]+) \(([a-z ]+)\); it (?:runs|ran) where "
                        r"the system (?:places|placed) it")
PARTNER_NOT_PINNED, MAIN_NOT_PINNED = "partner not pinned", "main thread not pinned"


def failed_pins(stderr, end):
    """[(the result line whose partner was not pinned, or None for the main thread,
    the processor, the reason)] from a successful run's standard error; None where it
    holds anything else."""
    try:
        lines = output.split_lines(stderr, end)
    except ValueError:
        return None
    matches = [PIN_FAILED.fullmatch(line) for line in lines]
    if not all(matches):
        return None
    return [(int(m.group(1)) if m.group(1) else None, int(m.group(2)), m.group(3)) for m in matches]


def failed_pin_note(pair, line, processor, reason):
    if line is None:
        return (f"Pellicot could not pin its main thread to processor {processor} ({reason}): the "
                f"hand-offs ran from where the system placed it, not from processor 0, and their "
                f"rows are marked {MAIN_NOT_PINNED!r}.")
    return (f"Pellicot could not pin the partner of its {pair} hand-off to processor {processor} "
            f"({reason}): that hand-off ran with the partner where the system placed it, so it may "
            f"be between other processors than its row names; the row is marked "
            f"{PARTNER_NOT_PINNED!r}.")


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

    pins = failed_pins(run.stderr, output.line_end(run.path)) if run.exit_status == 0 and run.stderr else []

    def parse(stdout, end):
        warned, values = parse_pellicot(stdout, end)
        for line, processor, _ in pins or []:
            if line is not None and line > len(values):
                raise ValueError(f"its standard error names the partner of result line {line} "
                                 f"(processor {processor}), but it printed {len(values)}")
        return warned, name_hand_offs(values, expected)

    parsed, error = output.read_run(dataclasses.replace(run, stderr=b"") if pins else run, parse)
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
    marks = {pair: [] for pair in named}
    for line, processor, reason in pins:
        lines = list(named) if line is None else list(named)[line - 1:line]
        for pair in lines:
            marks[pair].append(MAIN_NOT_PINNED if line is None else PARTNER_NOT_PINNED)
            note = failed_pin_note(pair, line, processor, reason)
            if note not in warnings:
                warnings.append(note)
    for pair in pairs:
        target = row(hand_off_measurement, pair)
        if measurements.planned_repeats(target.measurement, None) != 0:
            measurements.record(target, value=named.get(pair), marks=marks.get(pair, []))
    return None


def hand_off_values(result):
    return panels.values_of(result, lambda key: key.startswith("hand_off"))


def hand_off_panel(axes, runs, labels):
    panels.points_panel(axes, runs, labels, hand_off_values, "Core-to-core hand-offs (Pellicot)",
                        "one-way hand-off (ns), lower is better", "%.0f")


PROGRAM = declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    start=start,
    steps=lambda state: [] if state["not_run"] else [Step([])],
    pinned=lambda state, step: state.get("pinned", [0]),
    step_text=lambda step: "Pellicot, core-to-core hand-offs",
    add_rows=add_rows,
    take=take_pellicot,
    row_place=lambda key: KEYS.index(key) if key in KEYS else None,
    panels=panels.panel_where(hand_off_values, hand_off_panel))
