"""The measurements of a run: their raw values, summary and table."""
import statistics

import configuration_report
import programs

MIB_PER_S_TO_GB_PER_S = 2**20 / 1e9

OK, FLAGGED, FAILED, NOT_MEASURED, INTERRUPTED = (
    "ok", "flagged", "failed", "not measured", "interrupted")

# A measurement whose runs lie further apart than this, its largest value over its
# smallest, is no one figure: a same-L3 hand-off of 55 ns in one run and 164 ns in
# another says more about the machine's state than about its caches.
UNSTABLE_SPREAD = 1.5
UNSTABLE = "unstable"


def stride_text(stride):
    for unit, size in (("MiB", 2**20), ("KiB", 2**10)):
        if stride >= size and stride % size == 0:
            return f"{stride // size} {unit}"
    return f"{stride} B"


def processor_list_text(processors):
    """Processor numbers as sysfs writes them: "0-3,8,10-11"."""
    ranges = []
    for processor in sorted(processors):
        if ranges and processor == ranges[-1][1] + 1:
            ranges[-1][1] = processor
        else:
            ranges.append([processor, processor])
    return ",".join(str(first) if first == last else f"{first}-{last}" for first, last in ranges)


def new_measurement(key, name, unit, better):
    return {"key": key, "name": name, "unit": unit, "better": better, "repeats": []}


def bandwidth_measurement(kind):
    return new_measurement(f"{kind.lower()}_bandwidth", f"{kind} bandwidth", "MiB/s", "higher")


def scaling_measurement(kind, workers, processors):
    """Torvane's rate with its affinity restricted to `processors`, one worker on each."""
    measurement = new_measurement(f"scaling_{kind.lower()}_{workers}",
                                  f"{kind} bandwidth, {workers} {plural(workers, 'worker')}",
                                  "MiB/s", "higher")
    measurement.update(workers=workers, processors=sorted(processors))
    return measurement


def plural(count, word):
    return word if count == 1 else word + "s"


def hand_off_measurement(pair):
    key = "hand_off_" + {programs.SAME_L3: "same_l3", programs.OTHER_L3: "other_l3",
                         programs.UNNAMED_PAIR: "unnamed"}[pair]
    name = f"Hand-off, {pair}"
    return new_measurement(key, name, "ns", "lower")


def latency_measurement(stride, cycles):
    measurement = new_measurement(f"latency_{stride}", f"Latency, stride {stride_text(stride)}",
                                  "ns", "lower")
    measurement.update(stride_bytes=stride, cycles=cycles)
    return measurement


def record(measurement, value=None, flagged=False, error=None):
    """One repeat: a value (maybe flagged), an error report, or neither when the
    machine does not admit the measurement."""
    measurement["repeats"].append({"value": value, "flagged": flagged, "error": error})


def planned_repeats(measurement, repeat):
    """The runs a measurement has in a whole run: `repeat`, the run's repeat count,
    unless it names its own, as a program run once in a run does."""
    return measurement.get("repeat", repeat)


def measured_values(measurement):
    """The values of its repeats, leaving out those that have none."""
    return [repeat["value"] for repeat in measurement["repeats"] if repeat["value"] is not None]


def is_unstable(measurement):
    """Whether its runs spread by more than UNSTABLE_SPREAD, max over min."""
    values = measured_values(measurement)
    return len(values) > 1 and min(values) > 0 and max(values) / min(values) > UNSTABLE_SPREAD


def summarise(measurement, repeat):
    """Adds the summary and the status to a measurement; one with fewer repeats than
    planned was cut short by an interruption."""
    repeats = measurement["repeats"]
    values = measured_values(measurement)
    measurement["summary"] = {
        "count": len(values),
        "median": statistics.median(values) if values else None,
        "min": min(values) if values else None,
        "max": max(values) if values else None,
    }
    if any(repeat["error"] for repeat in repeats):
        measurement["status"] = FAILED
    elif len(repeats) < planned_repeats(measurement, repeat):
        measurement["status"] = INTERRUPTED
    elif any(repeat["flagged"] for repeat in repeats):
        measurement["status"] = FLAGGED
    elif values:
        measurement["status"] = OK
    else:
        measurement["status"] = NOT_MEASURED
    return measurement


def has_failures(result):
    return any(m["status"] in (FAILED, FLAGGED) for m in result["measurements"])


def runs_of_each(repeat):
    return f"{repeat} {plural(repeat, 'run')} of each"


def interruption_line(result, which):
    """For a run that was interrupted, which measurements it lacks in whole or part;
    None for a complete run."""
    if not result.get("interrupted"):
        return None
    repeat = result["settings"]["repeat"]
    missing = [f"{m['name']} ({len(m['repeats'])} of {planned_repeats(m, repeat)} "
               f"{plural(planned_repeats(m, repeat), 'run')})"
               for m in result["measurements"] if len(m["repeats"]) < planned_repeats(m, repeat)]
    return (f"{which} was interrupted; missing or incomplete: "
            f"{', '.join(missing) if missing else 'none of its measurements'}")


# The table.

def printable(text):
    """Text that shows as itself on a terminal: a newline, an escape or another control
    character in a name or a label is written as its escape sequence."""
    return "".join(character if character.isprintable()
                   else character.encode("unicode_escape").decode("ascii")
                   for character in text)


def number(value, unit):
    if value is None:
        return "-"
    return f"{value:.0f}" if unit == "MiB/s" else f"{value:.2f}"


def gigabytes(summary):
    return {field: None if summary[field] is None else summary[field] * MIB_PER_S_TO_GB_PER_S
            for field in ("median", "min", "max")}


def alarm(measurement):
    """What is wrong with a measurement, loud enough to be seen in a table."""
    repeats = measurement["repeats"]
    failed = sum(1 for repeat in repeats if repeat["error"])
    flagged = sum(1 for repeat in repeats if repeat["flagged"])
    words = []
    if failed:
        words.append(f"FAILED in {failed} of {len(repeats)} runs (see the errors)")
    if flagged:
        words.append(f"FAILED its data check in {flagged} of {len(repeats)} runs")
    if is_unstable(measurement):
        words.append(UNSTABLE)
    return "<<< " + "; ".join(words) if words else ""


def machine_lines(machine):
    def known(value, suffix=""):
        return "unknown" if value is None else f"{value}{suffix}"

    available = machine.get("logical_processors_available")
    logical = known(machine.get("logical_processors"))
    if available is not None and available != machine.get("logical_processors"):
        logical += f" ({available} available to the programs)"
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


def layout(rows, right_aligned):
    """Rows of cells as aligned text. A row with fewer cells than the widest lets its
    last cell run on, unaligned, so a remark spans the columns it replaces."""
    rows = [[printable(text) for text in row] for row in rows]
    full = max(len(row) for row in rows)
    widths = [max([len(row[column]) for row in rows
                   if column < len(row) - 1 or len(row) == full] or [0])
              for column in range(full)]
    lines = []
    for row in rows:
        cells = []
        for column, text in enumerate(row):
            if len(row) < full and column == len(row) - 1:
                cells.append(text)
            elif column in right_aligned:
                cells.append(text.rjust(widths[column]))
            else:
                cells.append(text.ljust(widths[column]))
        lines.append("  ".join(cells).rstrip())
    return lines


def render_table(result):
    """The header of what was measured, then one row per measurement."""
    lines = machine_lines(result["machine"])
    repeat = result["settings"]["repeat"]
    lines.append(f"Measured:        {result['started']}, {runs_of_each(repeat)}")
    interrupted = interruption_line(result, "This run")
    if interrupted:
        lines.append(interrupted)
    lines.append("")
    rows = [["Measurement", "Unit", "median", "min", "max", ""]]
    for measurement in result["measurements"]:
        name, unit, summary = measurement["name"], measurement["unit"], measurement["summary"]
        if measurement["status"] == NOT_MEASURED:
            rows.append([name, unit, "not measured on this topology"])
        elif summary["count"] == 0:
            rows.append([name, unit, "no value  " + alarm(measurement)])
        else:
            rows.append([name, unit, *row_numbers(summary, unit), alarm(measurement)])
            if unit == "MiB/s":
                rows.append(["", "GB/s", *row_numbers(gigabytes(summary), "GB/s"), ""])
    lines += layout(rows, right_aligned={2, 3, 4})
    lines += scaling_lines(result)
    for warning in result["warnings"]:
        lines.append(f"Note: {warning}")
    lines.append(timing_line(result))
    return "\n".join(lines) + "\n"


def scaling_lines(result):
    """The processors each worker count ran on, where the run had a scaling sweep."""
    used = {}
    for measurement in result["measurements"]:
        if "workers" in measurement:
            used.setdefault(measurement["workers"], measurement["processors"])
    if not used:
        return []
    order = result["settings"].get("scaling_order", "unknown")
    return [f"Processors of each worker count ({order} order): "
            + "; ".join(f"{workers}: {processor_list_text(processors)}"
                        for workers, processors in sorted(used.items()))]


def row_numbers(summary, unit):
    return [number(summary[field], unit) for field in ("median", "min", "max")]


def timing_line(result):
    runs = result["runs"]
    own = sum(run["seconds"] for run in runs)
    return (f"{len(runs)} program runs took {own:.1f} s; the whole measurement "
            f"{result['wall_seconds']:.1f} s.")


def closing_line(result):
    failed = [m["name"] for m in result["measurements"] if m["status"] == FAILED]
    flagged = [m["name"] for m in result["measurements"] if m["status"] == FLAGGED]
    parts = []
    if failed:
        parts.append(f"FAILED: {', '.join(failed)}")
    if flagged:
        parts.append(f"FLAGGED FAILED by the program: {', '.join(flagged)}")
    return "*** " + "; ".join(parts) + " ***\n" if parts else "All measurements succeeded.\n"
