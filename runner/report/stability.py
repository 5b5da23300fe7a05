"""The closing note on measurements whose runs disagree: which they are, and the
causes of such spread that the tool can see on the machine that measured them.

The machine block may lack any of the fields read here (a run saved by an older
tool, a system that does not show them), so each is read only where it is present
and of the expected kind.
"""
from report.text import number, plural
from results import measurements, settling

# A load average this high when the run started means other programs held about a
# processor's worth of time, enough to land on one of the two processors of a
# hand-off or beside a latency walk.
BUSY_LOAD = 1.0


def is_number(value):
    return type(value) in (int, float)


def likely_causes(result):
    """The causes of spread the run's record shows, each as a phrase."""
    machine = result.get("machine") or {}
    causes = []
    hypervisor = machine.get("hypervisor")
    if isinstance(hypervisor, str):
        which = (f"hypervisor {hypervisor.strip()!r}" if hypervisor.strip()
                 else "the processor's hypervisor bit is set")
        causes.append(f"a virtual machine ({which}), whose processors the host may share "
                      f"or move")
    load = result.get("load_average") or {}
    start, end = load.get("start"), load.get("end")
    if is_number(start) and start >= BUSY_LOAD:
        at_end = (f", {end:.2f} at the end, which also counts this run's own programs"
                  if is_number(end) else "")
        causes.append(f"other load on the processors (load average {start:.2f} at the start"
                      f"{at_end})")
    frequency = machine.get("frequency")
    governor = frequency.get("governor") if isinstance(frequency, dict) else None
    if isinstance(governor, str) and governor != "performance":
        causes.append(f"the frequency governor {governor!r}, not 'performance', so the clock "
                      f"moves with the load")
    return causes


def closing_note(result):
    """The note's lines, none when every measurement's runs agree."""
    rows = result.get("measurements", [])
    unstable = [m for m in rows if measurements.spreads_widely(m)]
    unsettled = [m for m in rows if measurements.did_not_settle(m)]
    if not unstable and not unsettled:
        return []
    lines = spread_lines(unstable) + unsettled_lines(unsettled, result["settings"]["repeat"])
    causes = likely_causes(result)
    if causes:
        lines.append("  Likely causes: " + "; ".join(causes) + ".")
    else:
        lines.append("  The tool sees none of the causes it can check (a virtual machine, "
                     "other load at the start, a governor other than 'performance'); "
                     "more runs (--repeat) show whether the spread stays.")
    return lines


def spread_lines(unstable):
    if not unstable:
        return []
    spreads = ", ".join(
        f"{m.name} ({number(m.summary.min, m.unit)}.."
        f"{number(m.summary.max, m.unit)} {m.unit}"
        + (f", {walk_text(m)}" if measurements.walk_of(m) is not None else "") + ")" for m in unstable)
    differences = any(measurements.walk_of(m) is not None for m in unstable)
    return [f"Note: {len(unstable)} {plural(len(unstable), 'measurement')} marked "
            f"{measurements.UNSTABLE}, {'its' if len(unstable) == 1 else 'their'} largest value more "
            f"than {measurements.UNSTABLE_SPREAD} times the smallest"
            + (f" (for one walk's latency less another's, more than "
               f"{(measurements.UNSTABLE_SPREAD - 1) * 100:.0f} % of the walk it is taken from)" if differences else "")
            + f": {spreads}. Read {'it' if len(unstable) == 1 else 'them'} as a range, not as one figure."]


def walk_text(measurement):
    return f"of a walk of {number(measurements.walk_of(measurement), 'ns')} ns"


def unsettled_lines(unsettled, bound):
    """The rows whose median's 95% interval stayed wider than settling allows."""
    if not unsettled:
        return []
    intervals = [f"{m.name} ({why_unsettled(m)})" for m in unsettled]
    differences = any(measurements.walk_of(m) is not None for m in unsettled)
    return [f"Note: {len(unsettled)} {plural(len(unsettled), 'measurement')} marked "
            f"{measurements.UNSTABLE} did not settle in {bound} runs: the 95% interval of "
            f"{'its' if len(unsettled) == 1 else 'their'} median stayed wider than "
            f"{settling.SETTLED_WITHIN * 100:.0f} % of it"
            + (" (for one walk's latency less another's, of the walk it is taken from)" if differences else "")
            + f": {', '.join(intervals)}."]


def why_unsettled(measurement):
    """'7 values, median 0.00 ns, its 95% interval -0.10 to +0.10 ns of a walk of
    97.00 ns', or why the row has no interval that could settle."""
    values = measurements.measured_values(measurement)
    interval = settling.median_interval(values)
    median, unit = measurement.summary.median, measurement.unit
    said = f"{len(values)} values"
    if interval is None:
        return f"{said}, too few for a 95% interval"
    said += f", median {number(median, unit)} {unit}, its 95% interval "
    if measurements.walk_of(measurement) is not None:
        return (f"{said}{interval[0] - median:+.2f} to {interval[1] - median:+.2f} {unit} "
                f"{walk_text(measurement)}")
    if median <= 0:
        return (f"{said}{number(interval[0], unit)} to {number(interval[1], unit)} {unit}: a "
                f"median at or below 0 has no share to settle within")
    return f"{said}{(interval[0] / median - 1) * 100:+.1f} to {(interval[1] / median - 1) * 100:+.1f} %"
