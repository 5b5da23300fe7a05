"""Whether one measurement changed between two runs, beyond what its repeats scatter.

With enough runs on both sides, a two-sided Mann-Whitney U test decides: it asks only
whether one run's values tend to lie above the other's, which suits a few timings
whose spread is neither normal nor alike from run to run. With fewer runs the test
cannot reach significance at all, and the two runs' min..max ranges are compared
instead: the weaker reading, since a few values overlap or not by chance.

A comparison makes one test per row, and of fourteen rows of an unchanged machine
one in two comparisons would show a "significant" row by chance alone. So the
p-values of a comparison are corrected together by Holm's method, which holds the
chance of any false verdict among them to SIGNIFICANCE, and a row is better or worse
only where its corrected p is below it.
scipy is optional, so it is imported here only, when a test is made.
"""
import math
import statistics
from dataclasses import dataclass

from results import effect as effect_size

SIGNIFICANCE = 0.05
INSTALL_HINT = "apt-get install python3-scipy"


CORRECTION = "Holm"


@dataclass
class Verdict:
    change: float  # of the median, in per cent of the baseline's (or in the unit of a
    # change made in the values' unit); None when none
    text: str  # for a rank test, set by correct() over the whole comparison
    by_rank_test: bool
    p: float = None  # the rank test's own p, before the correction
    higher: bool = None  # whether the values tend to lie above the baseline's
    better: str = None  # "higher" or "lower", the measurement's direction of improvement
    effect: effect_size.Effect = None  # the shift and its interval, where there are values


def rank_test_can_decide(count, baseline_count):
    """Whether the test can reach p < 0.05 with these many values: its smallest
    two-sided p, for samples wholly apart, is 2 / C(n + m, n). That is 0.1 for 3
    against 3 and 0.057 for 3 against 4, but 0.029 for 4 against 4, 0.036 for 3
    against 5 and 0.044 for 2 against 8."""
    return (count > 0 and baseline_count > 0
            and 2 / math.comb(count + baseline_count, count) < SIGNIFICANCE)


def scipy_stats():
    """scipy.stats, or None where it is not installed."""
    try:
        import scipy.stats
    except ImportError:
        return None
    return scipy.stats


def judge(values, baseline_values, better, unit=None):
    """The verdict on `values` against `baseline_values` of a measurement where
    `better` ("higher" or "lower") is the direction of an improvement; given a `unit`,
    the change is in it rather than in per cent of the baseline (for a difference of
    two walks, whose median lies near 0 or below it)."""
    if not values or not baseline_values or (unit is None and not statistics.median(baseline_values)):
        return Verdict(None, "nothing to compare", False)
    median, baseline = statistics.median(values), statistics.median(baseline_values)
    if unit is None:
        change = (median - baseline) / baseline * 100
        size = effect_size.shift(values, baseline_values)
    else:
        change = median - baseline
        size = effect_size.absolute_shift(values, baseline_values, unit)
    if size is None:
        # A baseline so small (5e-324 MiB/s) that its per cent are beyond any float is
        # no more a figure to compare with than one of 0.
        return Verdict(None, "nothing to compare", False)
    direction = "better" if (change > 0) == (better == "higher") else "worse"
    stats = scipy_stats()
    if stats is not None and rank_test_can_decide(len(values), len(baseline_values)):
        test = stats.mannwhitneyu(values, baseline_values, alternative="two-sided")
        p = 1.0 if math.isnan(test.pvalue) else test.pvalue  # nan: every value alike
        # The side the values tend to lie on, even where the medians happen to agree.
        higher = test.statistic > len(values) * len(baseline_values) / 2
        return Verdict(change, None, True, p, higher, better, size)
    if len(values) < 2 and len(baseline_values) < 2:
        return Verdict(change, "one run each: no spread to judge by", False, effect=size)
    if min(values) <= max(baseline_values) and min(baseline_values) <= max(values):
        return Verdict(change, "within the spread", False, effect=size)
    return Verdict(change, f"{direction}, beyond the spread", False, effect=size)


def holm(p_values):
    """Holm's step-down adjustment: the k-th smallest of m p-values is multiplied by
    m - k + 1, and no adjusted value is below one of a smaller p."""
    order = sorted(range(len(p_values)), key=lambda index: p_values[index])
    adjusted, running = [None] * len(p_values), 0.0
    for rank, index in enumerate(order):
        running = max(running, min(1.0, (len(p_values) - rank) * p_values[index]))
        adjusted[index] = running
    return adjusted


def correct(verdicts):
    """Gives each rank test's verdict its text by its p corrected over all of them."""
    tested = [verdict for verdict in verdicts if verdict.by_rank_test]
    for verdict, p in zip(tested, holm([verdict.p for verdict in tested])):
        if p < SIGNIFICANCE:
            direction = "better" if verdict.higher == (verdict.better == "higher") else "worse"
            verdict.text = f"{direction} ({p_text(p)})"
        else:
            verdict.text = f"no significant change ({p_text(p)})"


def p_text(p):
    return f"{CORRECTION} p < 0.001" if p < 0.001 else f"{CORRECTION} p = {p:.3f}"


def weaker_reading_note(verdicts):
    """Said once above a table where scipy is missing, whose every verdict then
    compares ranges; None otherwise."""
    if scipy_stats() is not None or all(verdict.change is None for verdict in verdicts):
        return None
    return (f"scipy is not installed ({INSTALL_HINT}), so no rank test is made: every "
            f"verdict below compares the runs' min..max ranges, the weaker reading.")


def reading_notes(verdicts):
    """What the reader needs to weigh the verdicts given: which reading each is."""
    notes = []
    tests = sum(1 for verdict in verdicts if verdict.by_rank_test)
    if tests:
        notes.append("A verdict with a p-value is a two-sided Mann-Whitney U test of the two "
                     f"runs' values, its p corrected by {CORRECTION}'s method for the {tests} "
                     f"{'test' if tests == 1 else 'tests'} of this table: better or worse only "
                     f"where the corrected p < {SIGNIFICANCE}.")
    shown = [verdict.effect for verdict in verdicts if verdict.effect]
    if shown:
        notes.append("The change is the Hodges-Lehmann shift, the median of every difference "
                     "of a value of the run and one of the baseline, in per cent of the "
                     "baseline's median"
                     + (" (in ns for a row that is one walk's latency less another's, whose "
                        "median lies near 0 or below it)" if any(size.unit != "%" for size in shown) else "")
                     + ", with its distribution-free 95% interval in brackets"
                     + ("; where a side has too few runs for one (fewer than 4 against 4, "
                        "3 against 5 or 2 against 8), the range of those differences instead, "
                        "marked so" if not all(size.is_interval for size in shown) else "")
                     + ". An interval that holds 0 and is wide says that more runs are needed, "
                       "not that nothing changed.")
    if scipy_stats() is not None and any(not verdict.by_rank_test and verdict.change is not None
                                         for verdict in verdicts):
        notes.append("A verdict without a p-value compares the min..max ranges only, the "
                     f"weaker reading: a side has too few runs for the rank test to reach "
                     f"p < {SIGNIFICANCE} (it needs 4 against 4, 3 against 5 or 2 against 8).")
    return notes
