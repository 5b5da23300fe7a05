"""Saved runs side by side: one column per run, the change of each against the first
and its verdict, and what differs between the machines and settings they had.

The rows come from the runs' measurement lists alone, so that any measurement a run
saves is compared without a case of its own.
"""
import report
import verdicts

# Fields that only restate others: the census topology differs only where the counts
# do, and the strides show as rows.
RESTATED_FIELDS = {"hand_off_topology", "strides"}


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


def differences(runs, labels, section, skipped=RESTATED_FIELDS):
    """One line per field of `section` ("machine" or "settings") whose values are not
    alike in every run."""
    fields = []
    for run in runs:
        fields += [field for field in run[section] if field not in fields and field not in skipped]
    lines = []
    for field in fields:
        seen = [run[section].get(field) for run in runs]
        if any(value != seen[0] for value in seen):
            shown = ["none" if value is None else value for value in seen]
            lines.append(f"  {field}: " + ", ".join(f"{value} in {label}"
                                                    for value, label in zip(shown, labels)))
    return lines


def render_comparison(runs, labels):
    """The table of every run's measurements, each later run also against the first."""
    lines = [f"{len(runs)} runs side by side: median (min..max) of each, and the change of "
             f"each median against {labels[0]}:"]
    lines += [f"  {label}: measured {run['started']}, {report.runs_of_each(run['settings']['repeat'])}"
              for run, label in zip(runs, labels)]
    lines += differences(runs, labels, "machine")
    lines += differences(runs, labels, "settings", RESTATED_FIELDS | {"repeat"})
    if len({run["settings"]["repeat"] for run in runs}) > 1:
        lines.append("  The runs have different numbers of repeats: their spreads are not alike.")
    for run, label in zip(runs, labels):
        interrupted = report.interruption_line(run, label)
        if interrupted:
            lines.append(f"  {interrupted}")
    lines = [report.printable(line) for line in lines]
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
