"""The regression gate: whether any row of a later run is worse than the baseline's by
more than a given percentage, with confidence.

A row fails where the whole 95% interval of its Hodges-Lehmann shift (results/effect)
lies beyond the limit in the worse direction, the confidence corrected by Holm's
method over every row judged, so that a gate over thirty rows of an unchanged machine
fails no more often than one over a single row. The interval lies beyond the limit
exactly where the rank test of the run against the baseline moved by the limit
rejects, so each row's p is that test's, exact for up to effect.EXACT_PAIRS pairs of
values and by the normal approximation beyond; those p are then corrected together.
A row whose shift lies beyond the limit without that confidence is uncertain: the
gate passes and says so, since more runs would tell.
"""
import statistics
import textwrap
from dataclasses import dataclass

from results import effect, measurements, verdicts


# As the comparison's table above it.
LINE_COLUMNS = 100


@dataclass(frozen=True)
class Judged:
    key: str
    name: str
    run: str  # the label of the later run
    shift: effect.Effect
    p: float  # of the shift lying no further than the limit, before the correction
    corrected_p: float = None


def not_beyond(values, baseline_values, limit, better):
    """How many of the differences of a value and a baseline value do not lie beyond
    `limit` (in the values' unit) in the worse direction; a difference on the limit
    counts as not beyond, the cautious side."""
    if better == "higher":
        return sum(1 for value in values for base in baseline_values if value - base >= -limit)
    return sum(1 for value in values for base in baseline_values if value - base <= limit)


def p_beyond(values, baseline_values, limit, better):
    """The two-sided p of the rank test that the shift is the limit itself, read on the
    worse side: small where nearly every difference lies beyond it."""
    count, baseline_count = len(values), len(baseline_values)
    pairs = count * baseline_count
    within = not_beyond(values, baseline_values, limit, better)
    if pairs > effect.EXACT_PAIRS:
        spread = (pairs * (count + baseline_count + 1) / 12) ** 0.5
        return min(1.0, 2 * statistics.NormalDist().cdf((within + 0.5 - pairs / 2) / spread))
    counts = effect.u_counts(count, baseline_count)
    return min(1.0, 2 * sum(counts[:within + 1]) / sum(counts))


def judge_rows(runs, labels, percent):
    """Every row that both a later run and the first measured, in one unit and without
    a failure, with its shift and the p of its lying beyond `percent`, corrected."""
    baseline = {m.key: m for m in runs[0].measurements}
    judged = []
    for run, label in zip(runs[1:], labels[1:]):
        for row in run.measurements:
            base = baseline.get(row.key)
            if base is None or row.unit != base.unit or measurements.FAILED in (
                    row.status, base.status):
                continue
            values, base_values = measurements.measured_values(row), measurements.measured_values(base)
            # A difference of two walks lies near 0: its limit is a share of the walk.
            walk = measurements.walk_of(base)
            shift = effect.shift(values, base_values, walk)
            if shift is None:
                continue
            limit = abs(statistics.median(base_values) if walk is None else walk) * percent / 100
            name = row.name if walk is None else f"{row.name}, in per cent of its walk"
            judged.append(Judged(row.key, name, label, shift,
                                 p_beyond(values, base_values, limit, base.better)))
    corrected = verdicts.holm([row.p for row in judged])
    return [Judged(row.key, row.name, row.run, row.shift, row.p, p)
            for row, p in zip(judged, corrected)]


def worse_direction(better):
    return -1 if better == "higher" else 1


def is_confidently_worse(row):
    return row.corrected_p < verdicts.SIGNIFICANCE


def looks_worse(row, percent, better):
    """Whether the shift itself lies beyond the limit in the worse direction."""
    return row.shift.change * worse_direction(better) > percent


def row_text(row, several_runs):
    shown = f"{row.name}{f' in {row.run}' if several_runs else ''} {effect.effect_text(row.shift)}"
    return f"{shown}, {verdicts.p_text(row.corrected_p)}" if row.shift.is_interval else shown


def gate(runs, labels, percent):
    """(exit status, lines): 1 naming each row worse than the first run by more than
    `percent` with confidence, else 0 naming the rows that only look so."""
    judged = judge_rows(runs, labels, percent)
    better = {m.key: m.better for run in runs for m in run.measurements}
    failing = [row for row in judged if is_confidently_worse(row)
               and looks_worse(row, percent, better[row.key])]
    uncertain = [row for row in judged if row not in failing
                 and looks_worse(row, percent, better[row.key])]
    several = len(runs) > 2
    limit = f"{percent:g} %"
    rule = (f"the whole 95% interval of its shift beyond {limit} in the worse direction, "
            f"corrected by {verdicts.CORRECTION}'s method over the {len(judged)} "
            f"{'row' if len(judged) == 1 else 'rows'} judged")
    lines = []
    if failing:
        lines.append(f"Regression: {len(failing)} {'row is' if len(failing) == 1 else 'rows are'} "
                     f"worse than {labels[0]} by more than {limit} with confidence ({rule}):")
        lines += [f"  {row_text(row, several)}" for row in failing]
    else:
        lines.append(f"No regression: no row is worse than {labels[0]} by more than {limit} "
                     f"with confidence ({rule}).")
    if uncertain:
        lines.append(f"Uncertain: {'this row looks' if len(uncertain) == 1 else 'these rows look'} "
                     f"worse by more than {limit}, but not with confidence (more runs would tell):")
        lines += [f"  {row_text(row, several)}" for row in uncertain]
    return (1 if failing else 0), [wrapped for line in lines for wrapped in (
        [line] if line.startswith("  ") else textwrap.wrap(line, LINE_COLUMNS))]
