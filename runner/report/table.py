"""The table of a run: the machine it measured, one row per measurement, and the
lines that say what went wrong."""
from dataclasses import dataclass

from report import configuration_report, grouped_notes, peak
from report.text import layout, number, plural, runs_of_each_setting
from results import measurements
from results.measurements import FAILED, FLAGGED, NOT_MEASURED, UNSTABLE


def interruption_line(result, which):
    """For a run that was interrupted, which measurements it lacks in whole or part;
    None for a complete run."""
    if not result.get("interrupted"):
        return None
    repeat = result["settings"]["repeat"]
    planned = measurements.planned_repeats
    missing = [f"{m.name} ({len(m.repeats)} of {planned(m, repeat)} "
               f"{plural(planned(m, repeat), 'run')})"
               for m in result["measurements"] if len(m.repeats) < planned(m, repeat)]
    return (f"{which} was interrupted; missing or incomplete: "
            f"{', '.join(missing) if missing else 'none of its measurements'}")


def alarm(measurement):
    """What is wrong with a measurement, "" for nothing."""
    repeats = measurement.repeats
    failed = sum(1 for repeat in repeats if repeat.error)
    flagged = sum(1 for repeat in repeats if repeat.flagged)
    words = []
    if failed:
        words.append(f"FAILED in {failed} of {len(repeats)} runs (see the errors)")
    if flagged:
        words.append(f"FAILED its data check in {flagged} of {len(repeats)} runs")
    if measurements.is_unstable(measurement):
        words.append(UNSTABLE)
    words += [f"{mark} in {count} of {len(repeats)} runs (see the note)"
              for mark, count in measurements.marks_of(measurement).items()]
    if disturbed := measurements.disturbed_runs(measurement):
        words.append(f"{measurements.DISTURBED} in {disturbed} of {len(repeats)} runs")
    return "; ".join(words)


@dataclass(frozen=True)
class TableRow:
    """A measurement's row, which the console's table and the page both show: its
    median, min and max as text ("-" for none), what is wrong with it, and for a
    bandwidth in MiB/s the same figures in GB/s; `not_measured` says why a row has no
    value by design."""
    name: str
    unit: str
    numbers: list
    alarm: str
    has_value: bool
    not_measured: str = None
    gigabytes: list = None


def table_rows(result):
    """The rows of the run's table, in the order of its measurements."""
    rows = []
    for measurement in result["measurements"]:
        summary, unit = measurement.summary, measurement.unit
        has_value = summary.count > 0
        rows.append(TableRow(
            measurement.name, unit, row_numbers(summary, unit), alarm(measurement), has_value,
            measurements.not_measured_text(measurement)
            if measurement.status == NOT_MEASURED else None,
            row_numbers(measurements.gigabytes(summary), "GB/s")
            if has_value and unit == "MiB/s" else None))
    return rows


def loud(alarm_text):
    """What is wrong, loud enough to be seen in the console's table."""
    return "<<< " + alarm_text if alarm_text else ""


def machine_lines(machine):
    def known(value, suffix=""):
        return "unknown" if value is None else f"{value}{suffix}"

    available = machine.get("logical_processors_available")
    logical = known(machine.get("logical_processors"))
    if available is not None and available != machine.get("logical_processors"):
        first = machine.get("first_usable_processor")
        logical += (f" ({available} available to the programs"
                    + (f", from processor {first}, where the latency runs are pinned instead "
                       f"of processor 0" if first else "") + ")")
    memory = machine.get("memory_bytes")
    return [
        f"Processor:       {known(machine.get('processor'))}",
        f"Logical CPUs:    {logical}",
        f"Topology:        cores {known(machine.get('cores'))}, "
        f"L3 groups {known(machine.get('l3_groups'))}, packages {known(machine.get('packages'))}, "
        f"NUMA nodes {known(machine.get('numa_nodes'))}",
        f"Memory:          {'unknown' if memory is None else f'{memory / 2**30:.1f} GiB'}",
        *configuration_report.header_lines(machine),
        f"System:          {known(machine.get('os'))}, kernel {known(machine.get('kernel'))}",
        f"Pages:           {machine['page_bytes'] // 1024} KiB, transparent huge pages: "
        f"{known(machine.get('transparent_huge_pages'))}",
        f"Suite version:   {known(machine.get('suite_version'))}",
    ]


def render_table(result, programs):
    """The header of what was measured, then one row per measurement, then the lines
    of each of `programs` (the records of the suite's programs) under the table."""
    lines = machine_lines(result["machine"])
    lines.append(f"Measured:        {result['started']}, "
                 f"{runs_of_each_setting(result['settings'])}")
    interrupted = interruption_line(result, "This run")
    if interrupted:
        lines.append(interrupted)
    lines.append("")
    rows = [["Measurement", "Unit", "median", "min", "max", ""]]
    for row in table_rows(result):
        if row.not_measured is not None:
            rows.append([row.name, row.unit, row.not_measured])
        elif not row.has_value:
            rows.append([row.name, row.unit, "no value  " + loud(row.alarm)])
        else:
            rows.append([row.name, row.unit, *row.numbers, loud(row.alarm)])
            if row.gigabytes is not None:
                rows.append(["", "GB/s", *row.gigabytes, ""])
    lines += layout(rows, right_aligned={2, 3, 4})
    for program in programs:
        lines += program.table_lines(result)
    for note in grouped_notes.shown_notes(result):
        lines.append(f"Note: {note}")
    lines += peak.peak_lines(result, programs)
    lines.append(timing_line(result))
    return "\n".join(lines) + "\n"


def row_numbers(summary, unit):
    return [number(getattr(summary, field), unit) for field in ("median", "min", "max")]


def timing_line(result):
    runs = result["runs"]
    own = sum(run["seconds"] for run in runs)
    return (f"{len(runs)} program runs took {own:.1f} s; the whole measurement "
            f"{result['wall_seconds']:.1f} s.")


def closing_line(result):
    failed = [m.name for m in result["measurements"] if m.status == FAILED]
    flagged = [m.name for m in result["measurements"] if m.status == FLAGGED]
    parts = []
    if failed:
        parts.append(f"FAILED: {', '.join(failed)}")
    if flagged:
        parts.append(f"FLAGGED FAILED by the program: {', '.join(flagged)}")
    return "*** " + "; ".join(parts) + " ***\n" if parts else "All measurements succeeded.\n"
