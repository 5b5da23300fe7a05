"""A measurement of a run: one row of the table, its raw value of every run, and the
summary and status made of them."""
import statistics

from results.repeats import DISTURBED, WALK, Repeat

MIB_PER_S_TO_GB_PER_S = 2**20 / 1e9

OK, FLAGGED, FAILED, NOT_MEASURED, INTERRUPTED = (
    "ok", "flagged", "failed", "not measured", "interrupted")
STATUSES = (OK, FLAGGED, FAILED, NOT_MEASURED, INTERRUPTED)

# A measurement whose runs lie further apart than this, its largest value over its
# smallest, is no one figure: a same-L3 hand-off of 55 ns in one run and 164 ns in
# another says more about the machine's state than about its caches.
UNSTABLE_SPREAD = 1.5
UNSTABLE = "unstable"

# A row whose value is one walk's latency less another's (what address translation or
# small pages add to each load) lies near 0, or below it: a share of its own value says
# nothing of its spread. Such a row holds `"difference": true`, and each of its repeats
# with a value the latency of the walk it is taken from (`walk_ns`), against which its
# spread and its settling are judged instead, and its change between runs is in ns.
DIFFERENCE = "difference"


def new_measurement(key, name, unit, better):
    return {"key": key, "name": name, "unit": unit, "better": better, "repeats": []}


def new_difference(key, name):
    """A row of one walk's latency less another's, in ns."""
    return {**new_measurement(key, name, "ns", "lower"), DIFFERENCE: True}


def repeat(value=None, flagged=False, error=None, marks=(), disturbed=False, walk_ns=None,
           watched=False):
    """One repeat (see Repeat for what each field means)."""
    return Repeat(value=value, flagged=flagged, error=error, marks=tuple(marks), disturbed=disturbed,
                  walk_ns=walk_ns, watched=watched)


def record(measurement, **fields):
    """Adds one repeat, made by `repeat(**fields)`, to the measurement."""
    measurement["repeats"].append(repeat(**fields))


def is_difference(measurement):
    return measurement is not None and measurement.get(DIFFERENCE) is True


def walk_of(measurement):
    """The median latency of the walks a difference's values are taken from, or None
    for a row that is no difference or has none."""
    walks = [repeat.walk_ns for repeat in measurement["repeats"]
             if repeat.value is not None and repeat.walk_ns is not None]
    return statistics.median(walks) if is_difference(measurement) and walks else None


def marks_of(measurement):
    """{mark: the number of its repeats that carry it}, in the order first seen."""
    counts = {}
    for repeat in measurement["repeats"]:
        for mark in repeat.marks:
            counts[mark] = counts.get(mark, 0) + 1
    return counts


def mark_disturbed(measurement):
    """Marks its last repeat as measured while its processor did other work too."""
    if measurement["repeats"]:
        measurement["repeats"][-1] = measurement["repeats"][-1].marked_watched()


def disturbed_runs(measurement):
    """How many of its repeats were measured while their processor did other work."""
    return sum(1 for repeat in measurement["repeats"] if repeat.is_disturbed)


def planned_repeats(measurement, repeat):
    """The runs a measurement has in a whole run: `repeat`, the run's repeat count,
    unless it names its own, as a program run once in a run does."""
    return measurement.get("repeat", repeat)


def measured_values(measurement):
    """The values of its repeats, leaving out those that have none."""
    return [repeat.value for repeat in measurement["repeats"] if repeat.value is not None]


def spreads_widely(measurement):
    """Whether its runs spread by more than UNSTABLE_SPREAD, max over min; for a
    difference, whether max less min is more than UNSTABLE_SPREAD - 1 of its walk, as
    a row's max over its min beyond UNSTABLE_SPREAD is max less min beyond that share
    of its min."""
    values = measured_values(measurement)
    if len(values) < 2:
        return False
    if (walk := walk_of(measurement)) is not None:
        return max(values) - min(values) > (UNSTABLE_SPREAD - 1) * walk
    # Multiplied, not divided, so that a run of 0 (a bandwidth of no MiB/s) compares too.
    return max(values) > UNSTABLE_SPREAD * min(values)


def did_not_settle(measurement):
    """Whether runs repeated until its median was known stopped at their bound without."""
    return measurement.get("settled") is False


def is_unstable(measurement):
    """Whether it is no one figure: its runs spread widely, or never settled."""
    return spreads_widely(measurement) or did_not_settle(measurement)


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
    if any(repeat.error for repeat in repeats):
        measurement["status"] = FAILED
    elif len(repeats) < planned_repeats(measurement, repeat):
        measurement["status"] = INTERRUPTED
    elif any(repeat.flagged for repeat in repeats):
        measurement["status"] = FLAGGED
    elif values:
        measurement["status"] = OK
    else:
        measurement["status"] = NOT_MEASURED
    return measurement


def not_measured_text(measurement):
    """Why a measurement has no value although nothing failed."""
    why = measurement.get("not_measured")
    return why if isinstance(why, str) else "not measured on this topology"


def has_failures(result):
    return any(m["status"] in (FAILED, FLAGGED) for m in result["measurements"])


def gigabytes(summary):
    return {field: None if summary[field] is None else summary[field] * MIB_PER_S_TO_GB_PER_S
            for field in ("median", "min", "max")}
