"""Whether a measurement's runs have pinned its median down: the distribution-free
interval for a median, and the rule by which `--repeat auto` stops repeating.

The interval is the one made of two of the values themselves, the k-th smallest and
the k-th largest, with k the largest for which the median lies between them with
95% confidence whatever the values' distribution: the count of values below the
median is binomial with p = 1/2, so no shape of the spread is assumed. It takes six
values to have such an interval at all (their min..max holds the median with
1 - 2/2^6 = 97% confidence; five reach only 94%).
"""
import math
import re
import statistics
from dataclasses import dataclass

from results import measurements
from results.effect import largest_order

CONFIDENCE = 0.95
# A row has settled once both ends of its median's interval lie within this share of
# the median.
SETTLED_WITHIN = 0.03
# The most runs of anything the tool makes, and so holds in a saved row: a default
# round takes about 20 s, so a thousand rounds take most of a working day.
MOST_RUNS = 1000
# The most runs --repeat auto makes unless told otherwise.
DEFAULT_MOST_RUNS = 10
# The fewest values that have a 95% interval for their median, so the fewest runs
# --repeat auto makes.
FEWEST_FOR_AN_INTERVAL = 6


def order_for_interval(count, confidence=CONFIDENCE):
    """The largest k (1-based) for which the k-th smallest and k-th largest of `count`
    values hold their median with `confidence`, or None where not even min..max does."""
    # The sign test's: how many of the 2^count equally likely outcomes leave each number
    # of values below the median.
    return largest_order([math.comb(count, below) for below in range(count + 1)], confidence)


def median_interval(values, confidence=CONFIDENCE):
    """(low, high) of the distribution-free interval for the values' median, or None
    where there are too few of them for one."""
    k = order_for_interval(len(values), confidence)
    if k is None:
        return None
    ordered = sorted(values)
    return ordered[k - 1], ordered[-k]


def has_settled(values, within=SETTLED_WITHIN, scale=None):
    """Whether the values' median has an interval both of whose ends lie within
    `within` of it, or, given a `scale`, within that share of the scale."""
    interval = median_interval(values)
    if interval is None:
        return False
    median = statistics.median(values)
    bound = within * (median if scale is None else scale)
    low, high = interval
    return bound > 0 and median - bound <= low and high <= median + bound


def row_has_settled(measurement):
    """Whether a row's median has settled: a difference's against the walk it is taken
    from, any other row's against itself."""
    return has_settled(measurements.measured_values(measurement),
                       scale=measurements.walk_of(measurement))


def repeat_setting(text, most_allowed):
    """The --repeat value: a count of runs from 1 to `most_allowed`, or Until(N) for
    `auto` (N = DEFAULT_MOST_RUNS) and `auto:N`; raises ValueError saying what it takes."""
    if text == "auto":
        return Until(DEFAULT_MOST_RUNS)
    if text.startswith("auto:"):
        bound = text[len("auto:"):]
        if re.fullmatch(r"[0-9]{1,5}", bound) and FEWEST_FOR_AN_INTERVAL <= int(bound) <= most_allowed:
            return Until(int(bound))
        raise ValueError(f"{text!r}: auto:N needs a whole number N from {FEWEST_FOR_AN_INTERVAL} "
                         f"to {most_allowed}, since fewer runs give no 95% interval for a median")
    if not re.fullmatch(r"[0-9]{1,5}", text) or not 1 <= int(text) <= most_allowed:
        raise ValueError(f"{text!r} is not a whole number from 1 to {most_allowed}, auto or auto:N")
    return int(text)


@dataclass(frozen=True)
class Until:
    """`--repeat auto`: repeat until every row has settled, at most `most` times."""
    most: int
