"""Saved runs side by side: one column per run, the change of each against the first
and its verdict, and what differs between the machines and settings they had.

The rows come from the runs' measurement lists alone, so that any measurement a run
saves is compared without a case of its own.
"""
import configuration_report
import report
import verdicts

# Fields that only restate others: the census topology differs only where the counts
# do, and the strides show as rows.
RESTATED_FIELDS = {"hand_off_topology", "strides"}

NOT_RECORDED = object()


def cell(measurement):
    """A run's median (min..max) of a measurement, or why it has none."""
    if measurement is None:
        return "missing"
    summary, unit = measurement["summary"], measurement["unit"]
    if not summary["count"]:
        return {report.NOT_MEASURED: "not measured",
                report.INTERRUPTED: "interrupted"}.get(measurement["status"], "no value")
    return (f"{report.number(summary['median'], unit)} "
            f"({report.number(summary['min'], unit)}..{report.number(summary['max'], unit)})")


def verdict_of(measurement, baseline):
    if measurement is None or baseline is None:
        return None
    if measurement["unit"] != baseline["unit"]:
        return verdicts.Verdict(None, f"in {measurement['unit']}, not {baseline['unit']}", False)
    return verdicts.judge(report.measured_values(measurement), report.measured_values(baseline),
                          baseline["better"])


def change_text(verdict):
    if verdict is None:
        return ""
    if verdict.change is None:
        return verdict.text
    return f"{verdict.change:+.1f} %  {verdict.text}"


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
    return (configuration_report.unrecorded_lines(runs, labels)
            + differences([configuration_report.comparable(run["machine"]) for run in runs],
                          labels, RESTATED_FIELDS | configuration_report.RESTATED_FIELDS,
                          configuration_report.order_of, configuration_report.is_configuration))


def render_comparison(runs, labels):
    """The table of every run's measurements, each later run also against the first."""
    lines = [f"{len(runs)} runs side by side: median (min..max) of each, and the change of "
             f"each median against {labels[0]}:"]
    lines += [f"  {label}: measured {run['started']}, {report.runs_of_each(run['settings']['repeat'])}"
              for run, label in zip(runs, labels)]
    lines += machine_differences(runs, labels)
    lines += differences([run["settings"] for run in runs], labels, RESTATED_FIELDS | {"repeat"})
    if len({run["settings"]["repeat"] for run in runs}) > 1:
        lines.append("  The runs have different numbers of repeats: their spreads are not alike.")
    for run, label in zip(runs, labels):
        interrupted = report.interruption_line(run, label)
        if interrupted:
            lines.append(f"  {interrupted}")
    lines.append("")

    by_key = [{m["key"]: m for m in run["measurements"]} for run in runs]
    keys = []
    for run in runs:
        keys += [m["key"] for m in run["measurements"] if m["key"] not in keys]
    header = ["Measurement", "Unit", labels[0]]
    for label in labels[1:]:
        header += [label, "change"]
    rows, given = [header], []
    for key in keys:
        baseline = by_key[0].get(key)
        either = next(measurements[key] for measurements in by_key if key in measurements)
        row = [either["name"], either["unit"], cell(baseline)]
        for measurements in by_key[1:]:
            verdict = verdict_of(measurements.get(key), baseline)
            if verdict:
                given.append(verdict)
            row += [cell(measurements.get(key)), change_text(verdict)]
        rows.append(row)
    lines += report.layout(rows, right_aligned=set())
    lines += verdicts.reading_notes(given)
    return "\n".join(lines) + "\n"
