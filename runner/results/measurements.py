"""A measurement of a run: one row of the table, its raw value of every run, and the
summary and status made of them."""
import dataclasses
import statistics
from dataclasses import dataclass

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


@dataclass(frozen=True)
class Summary:
    """The values' count, and their median, min and max (None without a value)."""
    count: int
    median: float = None
    min: float = None
    max: float = None

    def to_json(self):
        return {"count": self.count, "median": self.median, "min": self.min, "max": self.max}

    @classmethod
    def from_json(cls, fields):
        return cls(fields["count"], fields.get("median"), fields.get("min"), fields.get("max"))


# The saved object's fields that every program's rows share; any other is its program's
# own (a stride, a worker count, the pages walked).
OWN_REPEAT, WHY_NOT_MEASURED, SETTLED = "repeat", "not_measured", "settled"
SHARED_FIELDS = ("key", "name", "unit", "better", "repeats", OWN_REPEAT, DIFFERENCE,
                 WHY_NOT_MEASURED, SETTLED, "summary", "status")


@dataclass(frozen=True)
class Measurement:
    """One row of the table: what names it and how its values are judged (`better` is
    "higher" or "lower"), its repeats, and, once its runs are over, its summary and
    status. `own_repeat` is the runs its program plans for it whatever the run's repeat
    count (one for a program run once in a run, none for a pair the machine lacks);
    `stopped_after` the rounds it had where runs repeated until settled stopped early,
    and `settled` whether they settled it. `details` are what its program names it by
    besides its key, as (field, value) in the saved object's order. `not_measured` says
    why a row without a value has none, where its program knows."""
    key: str
    name: str
    unit: str
    better: str
    repeats: tuple = ()
    own_repeat: int = None
    details: tuple = ()
    difference: bool = None
    not_measured: str = None
    stopped_after: int = None
    settled: bool = None
    summary: Summary = None
    status: str = None

    def detail(self, field, default=None):
        """Its program's own field of that name."""
        return next((value for name, value in self.details if name == field), default)

    def to_json(self):
        """The saved file's object. A repeat count its program planned comes right after
        the repeats, one of runs stopped once settled after why it has no value."""
        fields = {"key": self.key, "name": self.name, "unit": self.unit, "better": self.better,
                  "repeats": [repeat.to_json() for repeat in self.repeats]}
        if self.own_repeat is not None:
            fields[OWN_REPEAT] = self.own_repeat
        fields.update(self.details)
        for field, value in ((DIFFERENCE, self.difference), (WHY_NOT_MEASURED, self.not_measured),
                             (OWN_REPEAT, self.stopped_after), (SETTLED, self.settled)):
            if value is not None:
                fields[field] = value
        if self.summary is not None:
            fields["summary"] = self.summary.to_json()
        if self.status is not None:
            fields["status"] = self.status
        return fields

    @classmethod
    def from_json(cls, fields):
        """The measurement of a saved file's object, which its check has found whole. A
        repeat count is the runs' stopped once settled where the row says whether they
        settled or the count follows why it has no value; a row without a value whose
        runs stopped so is saved, and counts, as one whose program planned that many."""
        order = list(fields)
        planned = OWN_REPEAT in fields and SETTLED not in fields and not (
            WHY_NOT_MEASURED in fields and order.index(OWN_REPEAT) > order.index(WHY_NOT_MEASURED))
        return cls(key=fields["key"], name=fields["name"], unit=fields["unit"], better=fields["better"],
                   repeats=tuple(Repeat.from_json(repeat) for repeat in fields["repeats"]),
                   own_repeat=fields[OWN_REPEAT] if planned else None,
                   details=tuple((field, value) for field, value in fields.items()
                                 if field not in SHARED_FIELDS),
                   difference=fields.get(DIFFERENCE), not_measured=fields.get(WHY_NOT_MEASURED),
                   stopped_after=None if planned else fields.get(OWN_REPEAT),
                   settled=fields.get(SETTLED),
                   summary=Summary.from_json(fields["summary"]) if "summary" in fields else None,
                   status=fields.get("status"))


@dataclass
class Row:
    """A row while its runs are made: each repeat, or each field a run teaches its
    program, puts a new measurement in the place of the one it holds."""
    measurement: Measurement


def new_measurement(key, name, unit, better, own_repeat=None, **details):
    """A row without repeats; `details` are its program's own fields, in order."""
    return Measurement(key, name, unit, better, own_repeat=own_repeat, details=tuple(details.items()))


def new_difference(key, name):
    """A row of one walk's latency less another's, in ns."""
    return dataclasses.replace(new_measurement(key, name, "ns", "lower"), difference=True)


def repeat(value=None, flagged=False, error=None, marks=(), disturbed=False, walk_ns=None,
           watched=False):
    """One repeat (see Repeat for what each field means)."""
    return Repeat(value=value, flagged=flagged, error=error, marks=tuple(marks), disturbed=disturbed,
                  walk_ns=walk_ns, watched=watched)


def record(row, **fields):
    """Adds one repeat, made by `repeat(**fields)`, to the row."""
    revise(row, repeats=row.measurement.repeats + (repeat(**fields),))


def revise(row, **fields):
    """Gives the row's measurement those fields."""
    row.measurement = dataclasses.replace(row.measurement, **fields)


def is_difference(measurement):
    return measurement is not None and measurement.difference is True


def walk_of(measurement):
    """The median latency of the walks a difference's values are taken from, or None
    for a row that is no difference or has none."""
    walks = [repeat.walk_ns for repeat in measurement.repeats
             if repeat.value is not None and repeat.walk_ns is not None]
    return statistics.median(walks) if is_difference(measurement) and walks else None


def marks_of(measurement):
    """{mark: the number of its repeats that carry it}, in the order first seen."""
    counts = {}
    for repeat in measurement.repeats:
        for mark in repeat.marks:
            counts[mark] = counts.get(mark, 0) + 1
    return counts


def mark_disturbed(row):
    """Marks the row's last repeat as measured while its processor did other work too."""
    if repeats := row.measurement.repeats:
        revise(row, repeats=repeats[:-1] + (repeats[-1].marked_watched(),))


def disturbed_runs(measurement):
    """How many of its repeats were measured while their processor did other work."""
    return sum(1 for repeat in measurement.repeats if repeat.is_disturbed)


def planned_repeats(measurement, repeat):
    """The runs a measurement has in a whole run: `repeat`, the run's repeat count,
    unless it names its own, as a program run once in a run does, or its runs stopped
    once settled."""
    for own in (measurement.own_repeat, measurement.stopped_after):
        if own is not None:
            return own
    return repeat


def measured_values(measurement):
    """The values of its repeats, leaving out those that have none."""
    return [repeat.value for repeat in measurement.repeats if repeat.value is not None]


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
    return measurement.settled is False


def is_unstable(measurement):
    """Whether it is no one figure: its runs spread widely, or never settled."""
    return spreads_widely(measurement) or did_not_settle(measurement)


def summarise(measurement, repeat):
    """The measurement with its summary and its status; one with fewer repeats than
    planned was cut short by an interruption."""
    repeats = measurement.repeats
    values = measured_values(measurement)
    summary = Summary(len(values), statistics.median(values), min(values), max(values)) \
        if values else Summary(0)
    if any(repeat.error for repeat in repeats):
        status = FAILED
    elif len(repeats) < planned_repeats(measurement, repeat):
        status = INTERRUPTED
    elif any(repeat.flagged for repeat in repeats):
        status = FLAGGED
    elif values:
        status = OK
    else:
        status = NOT_MEASURED
    return dataclasses.replace(measurement, summary=summary, status=status)


def not_measured_text(measurement):
    """Why a measurement has no value although nothing failed."""
    why = measurement.not_measured
    return why if isinstance(why, str) else "not measured on this topology"


def has_failures(result):
    return any(m.status in (FAILED, FLAGGED) for m in result["measurements"])


def gigabytes(summary):
    """A summary of MiB/s in GB/s."""
    return dataclasses.replace(summary, **{field: None if getattr(summary, field) is None
                                           else getattr(summary, field) * MIB_PER_S_TO_GB_PER_S
                                           for field in ("median", "min", "max")})
