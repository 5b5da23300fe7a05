"""How large a change between two runs' values is: the Hodges-Lehmann shift, the
median of every difference of one value of the run and one of the baseline, with its
distribution-free 95% interval, in per cent of the baseline's median.

The interval is made of two of those differences themselves, the k-th smallest and
the k-th largest, with k taken from the distribution of the Mann-Whitney U count
under no change, so no shape of the spread is assumed. With few values no such pair
reaches 95% (for 3 against 3 even the lowest to the highest difference holds the
shift with 90% confidence only); then that lowest to highest difference is given,
named the range, the weaker reading. scipy has no such interval, so it is computed
here, exactly for up to EXACT_PAIRS pairs and by the normal approximation beyond.
"""
import math
import statistics
from dataclasses import dataclass

CONFIDENCE = 0.95
EXACT_PAIRS = 2500


@dataclass(frozen=True)
class Effect:
    change: float  # the shift, in per cent of the baseline's median
    low: float
    high: float
    is_interval: bool  # a 95% interval; else the range of the differences
    unit: str = "%"  # or the values' own unit, for a change that is no share of them


def u_counts(count, baseline_count):
    """How many of the C(n + m, n) equally likely orders of two samples without ties
    give each U from 0 to n * m: the coefficients of the Gaussian binomial
    [n + m choose n], built one factor (1 - q^(m+i)) / (1 - q^i) at a time."""
    size = count * baseline_count + 1
    counts = [1] + [0] * (size - 1)
    for i in range(1, count + 1):
        for u in range(size - 1, baseline_count + i - 1, -1):  # times (1 - q^(m+i))
            counts[u] -= counts[u - baseline_count - i]
        for u in range(i, size):  # over (1 - q^i)
            counts[u] += counts[u - i]
    return counts


def largest_order(counts, confidence=CONFIDENCE):
    """The largest k (1-based) for which the k-th smallest and k-th largest value of a
    statistic hold its middle with `confidence`, from `counts`, how many of the equally
    likely outcomes give it each value from 0 up (a distribution symmetric about its
    middle); None where not even the extremes do."""
    total, below, best = sum(counts), 0, None
    for k in range(1, len(counts) // 2 + 2):
        below += counts[k - 1]  # the outcomes below the k-th value
        if 2 * below / total > 1 - confidence:
            break
        best = k
    return best


def interval_order(count, baseline_count, confidence=CONFIDENCE):
    """The largest k (1-based) for which the k-th smallest and k-th largest difference
    hold the shift with `confidence`, or None where not even the extremes do."""
    pairs = count * baseline_count
    if pairs > EXACT_PAIRS:
        spread = (pairs * (count + baseline_count + 1) / 12) ** 0.5
        z = statistics.NormalDist().inv_cdf(1 - (1 - confidence) / 2)
        k = int(pairs / 2 - z * spread)
        return k if k >= 1 else None
    return largest_order(u_counts(count, baseline_count), confidence)


def shifted(values, baseline_values):
    """(the shift, its low and high bound, whether they are a 95% interval) in the
    values' unit."""
    differences = sorted(value - base for value in values for base in baseline_values)
    k = interval_order(len(values), len(baseline_values))
    low, high = (differences[k - 1], differences[-k]) if k else (differences[0], differences[-1])
    return statistics.median(differences), low, high, k is not None


def shift(values, baseline_values, reference=None):
    """The Effect of `values` against `baseline_values` in per cent of `reference`,
    the baseline's median unless given; None where either is empty, or the reference
    is 0 or so small that a per cent of it is no finite number."""
    if reference is None:
        reference = statistics.median(baseline_values) if baseline_values else 0
    if not values or not baseline_values or not reference:
        return None
    change, low, high, is_interval = shifted(values, baseline_values)
    size = Effect(*(bound / reference * 100 for bound in (change, low, high)), is_interval)
    return size if all(map(math.isfinite, (size.change, size.low, size.high))) else None


def absolute_shift(values, baseline_values, unit):
    """The Effect of `values` against `baseline_values` in their own `unit`, or None
    where either is empty."""
    if not values or not baseline_values:
        return None
    return Effect(*shifted(values, baseline_values), unit=unit)


def effect_text(effect):
    """'-4.1 % (-6.0 to -2.3)', or '(range -6.0 to -2.3)' where no 95% interval exists;
    the change alone where it is the only difference (one run each). A change in the
    values' unit has two decimals: '+1.00 ns (range +0.98 to +1.02)'."""
    form = "{:+.1f}" if effect.unit == "%" else "{:+.2f}"
    change = f"{form.format(effect.change)} {effect.unit}"
    if not effect.is_interval and effect.low == effect.high:
        return change
    bounds = f"{form.format(effect.low)} to {form.format(effect.high)}"
    return f"{change} ({bounds if effect.is_interval else 'range ' + bounds})"
