"""Saved runs side by side: one column per run, the change of each against the first
and its verdict, and what differs between the machines and settings they had.

The rows come from the runs' measurement lists alone, so that any measurement a run
saves is compared without a case of its own.
"""
import textwrap
from dataclasses import dataclass

from report import configuration_report, outliers
from report.table import interruption_line
from report.text import layout, number, printable, runs_of_each_setting
from results import effect, measurements, verdicts

# Fields that only restate others: the census topology differs only where the counts
# do, and the strides show as rows.
RESTATED_FIELDS = {"hand_off_topology", "strides"}

# The widest a comparison's table may be, to be read on a terminal or in a mail.
TABLE_COLUMNS = 100

NOT_RECORDED = object()


@dataclass(frozen=True)
class Comparison:
    """Runs compared once, which every view of the comparison reads (the console's
    text, the saved record, the page's table): per measurement of any run, in the runs'
    order, a block of its key, name, unit and better direction and each run's (index,
    cell, verdict against the first or None); `verdicts` are those verdicts, corrected
    for their number together."""
    runs: list
    blocks: list
    verdicts: list


def compare_runs(runs):
    """The comparison of every later run with the first."""
    blocks = comparison_blocks(runs)
    given = [verdict for block in blocks for _, _, verdict in block["runs"] if verdict]
    verdicts.correct(given)
    return Comparison(runs, blocks, given)


def failed(measurement):
    return measurement is not None and measurement.status == measurements.FAILED


def failure_text(measurement):
    """As the measuring table says it, so that a failed row reads alike in both."""
    repeats = measurement.repeats
    errors = sum(1 for repeat in repeats if repeat.error)
    return f"FAILED in {errors} of {len(repeats)} runs"


def cell(measurement):
    """A run's median (min..max) of a measurement, or why it has none; marked where
    its runs spread too widely to be one figure, or where some of them failed."""
    if measurement is None:
        return "missing"
    summary, unit = measurement.summary, measurement.unit
    if not summary.count:
        if failed(measurement):
            return failure_text(measurement)
        return {measurements.NOT_MEASURED: "not measured",
                measurements.INTERRUPTED: "interrupted"}.get(measurement.status, "no value")
    marks = [measurements.UNSTABLE] if measurements.is_unstable(measurement) else []
    marks += list(measurements.marks_of(measurement))
    marks += [measurements.DISTURBED] if measurements.disturbed_runs(measurement) else []
    marks += [failure_text(measurement)] if failed(measurement) else []
    return (f"{number(summary.median, unit)} "
            f"({number(summary.min, unit)}..{number(summary.max, unit)})"
            + "".join(f" {mark}" for mark in marks))


def verdict_of(measurement, baseline):
    """None where either run lacks the measurement. A run where it failed gets no
    verdict: the repeats that failed may be those that would have moved its median."""
    if measurement is None or baseline is None:
        return None
    if failed(measurement) or failed(baseline):
        side = ("both runs" if failed(measurement) and failed(baseline) else
                "this run" if failed(measurement) else "the first run")
        return verdicts.Verdict(None, f"no verdict: {side} failed", False)
    if measurement.unit != baseline.unit:
        return verdicts.Verdict(None, f"in {measurement.unit}, not {baseline.unit}", False)
    in_unit = measurement.unit if measurements.is_difference(measurement) or measurements.is_difference(
        baseline) else None
    return verdicts.judge(measurements.measured_values(measurement), measurements.measured_values(baseline),
                          baseline.better, in_unit)


def change_text(verdict):
    if verdict is None:
        return ""
    if verdict.change is None:
        return verdict.text
    return f"{effect.effect_text(verdict.effect)}  {verdict.text}"


def differences(records, labels, skipped, order=lambda field: 0,
                recorded_only=lambda field: False):
    """One line per field of the runs' records whose values are not alike in every
    run, in `order`. A field that is `recorded_only` is compared among the runs that
    record it; any other is None where a run lacks it."""
    fields = []
    for record in records:
        fields += [field for field in record if field not in fields and field not in skipped]
    lines = []
    for field in sorted(fields, key=order):
        seen = [record.get(field, NOT_RECORDED if recorded_only(field) else None)
                for record in records]
        known = [value for value in seen if value is not NOT_RECORDED]
        if len(known) > 1 and any(value != known[0] for value in known):
            shown = ["not recorded" if value is NOT_RECORDED else
                     configuration_report.value_text(field, value) for value in seen]
            lines.append(f"  {field}: " + ", ".join(f"{value} in {label}"
                                                    for value, label in zip(shown, labels)))
    return lines


def machine_differences(runs, labels):
    """The machine fields that differ, the configuration known to move results first."""
    note = configuration_report.unrecorded_note(runs, labels)
    lines = textwrap.wrap(note, TABLE_COLUMNS, initial_indent="  ",
                          subsequent_indent="    ") if note else []
    return lines + differences([configuration_report.comparable(run["machine"]) for run in runs],
                               labels, RESTATED_FIELDS | configuration_report.RESTATED_FIELDS,
                               configuration_report.order_of, configuration_report.is_configuration)


def render_comparison(comparison, labels):
    """Every run's measurements, each later run's also against the first: a block per
    measurement with a line per run, so that the table stays within TABLE_COLUMNS
    however many runs it holds."""
    runs, blocks, given = comparison.runs, comparison.blocks, comparison.verdicts
    tags = [f"[{number}]" for number in range(1, len(runs) + 1)]
    lines = [f"{len(runs)} runs side by side: median (min..max) of each, and the change of "
             f"each median against {labels[0]}:"]
    lines += [f"  {tag} {label}: measured {run['started']}, "
              f"{runs_of_each_setting(run['settings'])}"
              for tag, run, label in zip(tags, runs, labels)]
    lines += machine_differences(runs, labels)
    lines += differences([run["settings"] for run in runs], labels, RESTATED_FIELDS | {"repeat"})
    if len({run["settings"]["repeat"] for run in runs}) > 1:
        lines.append("  The runs have different numbers of repeats: their spreads are not alike.")
    for run, label in zip(runs, labels):
        interrupted = interruption_line(run, label)
        if interrupted:
            lines.append(f"  {interrupted}")
    lines = [printable(line) for line in lines]

    weaker = verdicts.weaker_reading_note(given)
    if weaker:
        lines += textwrap.wrap(weaker, TABLE_COLUMNS)
    lines.append("")
    named = [f"{tag} {label}" for tag, label in zip(tags, labels)]
    table = comparison_rows(blocks, named)
    if max(map(len, table)) > TABLE_COLUMNS:
        table = comparison_rows(blocks, tags)  # the labels are above, beside their tags
    lines += table
    if any(measurements.UNSTABLE in row_cell for block in blocks for _, row_cell, _ in block["runs"]):
        settled = any(run["settings"].get("repeat_until_settled") for run in runs)
        lines += textwrap.wrap(
            f"{measurements.UNSTABLE}: the run's largest value is more than "
            f"{measurements.UNSTABLE_SPREAD} times its smallest"
            + (f" (for one walk's latency less another's, by more than "
               f"{(measurements.UNSTABLE_SPREAD - 1) * 100:.0f} % of the walk it is taken from)"
               if any(measurements.walk_of(m) is not None for run in runs for m in run["measurements"]) else "")
            + (" or, repeated until settled, its median did not settle" if settled else "")
            + "; read it as a range.", TABLE_COLUMNS)
    for note in verdicts.reading_notes(given):
        lines += textwrap.wrap(note, TABLE_COLUMNS)
    for note in outliers.outlier_notes(runs, labels):
        lines += textwrap.wrap(printable(note), TABLE_COLUMNS)
    return "\n".join(lines) + "\n"


def comparison_blocks(runs):
    """Per measurement of any run, in the runs' order: its name, unit and better
    direction, and each run's (index, cell, verdict against the first or None)."""
    by_key = [{m.key: m for m in run["measurements"]} for run in runs]
    keys = []
    for run in runs:
        keys += [m.key for m in run["measurements"] if m.key not in keys]
    marked = outliers.outlier_rows(runs)
    blocks = []
    for key in keys:
        baseline = by_key[0].get(key)
        either = next(measurements[key] for measurements in by_key if key in measurements)
        blocks.append({"key": key, "name": either.name, "unit": either.unit,
                       "better": either.better,
                       "runs": [(index, cell(measurements.get(key))
                                 + (f" {outliers.OUTLIER}" if index in marked.get(key, ()) else ""),
                                 verdict_of(measurements.get(key), baseline) if index else None)
                                for index, measurements in enumerate(by_key)]})
    return blocks


def unit_text(block):
    """A measurement's unit and the direction in which its figures improve."""
    return f"{block['unit']}, {block['better']} is better"


def comparison_rows(blocks, run_names):
    """The table's lines; a verdict too long to follow its change within TABLE_COLUMNS
    goes on the line below it."""
    below = set()
    while True:
        rows, places = [["Measurement, run", "median (min..max)", f"change against {run_names[0]}"]], [None]
        for block_index, block in enumerate(blocks):
            rows.append([f"{block['name']} ({unit_text(block)})"])
            places.append(None)
            for index, row_cell, verdict in block["runs"]:
                if (block_index, index) in below:
                    rows += [[f"  {run_names[index]}", row_cell, effect.effect_text(verdict.effect)],
                             ["", "", f"  {verdict.text}"]]
                    places += [None, None]
                else:
                    rows.append([f"  {run_names[index]}", row_cell, change_text(verdict)])
                    places.append((block_index, index) if verdict and verdict.change is not None else None)
        lines = layout(rows, right_aligned=set())
        too_long = {place for place, line in zip(places, lines)
                    if place is not None and len(line) > TABLE_COLUMNS}
        if not too_long:
            return lines
        below |= too_long


def comparison_record(comparison, labels):
    """The comparison as data, for the saved run: per measurement of any run, each
    later run's change against the first (the shift and its 95% interval, or the
    range where the runs are too few for one, in per cent, or in ns for a difference
    of two walks) and its verdict."""
    runs, rows = comparison.runs, []
    for block in comparison.blocks:
        changes = []
        for index, _, verdict in block["runs"][1:]:
            size = verdict.effect if verdict else None
            percent = size if size and size.unit == "%" else None
            change = {"run": labels[index], "verdict": verdict.text if verdict else "missing",
                      "change_percent": percent and round(percent.change, 2),
                      "low_percent": percent and round(percent.low, 2),
                      "high_percent": percent and round(percent.high, 2),
                      "interval": size and ("95%" if size.is_interval else "range")}
            if size and not percent:
                change.update({f"{field}_{size.unit}": round(getattr(size, field), 2)
                               for field in ("change", "low", "high")})
            changes.append(change)
        rows.append({"key": block["key"], "name": block["name"], "unit": block["unit"],
                     "changes": changes})
    record = {"baseline": labels[0], "started": [run["started"] for run in runs], "rows": rows}
    if len(runs) >= 3:
        record["outliers"] = outliers.outliers_record(runs, labels)
    return record
