"""How Tesselot's hand-offs spread: the rows of each pair class's 99th percentile, and
the rule that marks a class `bimodal` where its figures are two figures.

A pair class is the pairs of processors in one L3 group, or the pairs across two. It is
bimodal where either
- its pairs' medians fall into two clusters (`two_clusters`): the 10th and 90th
  percentiles of the medians (nearest rank) lie more than half the 10th apart, and the
  widest gap between neighbouring medians from the one to the other covers at least
  half that span, a dip with no pair in it; a long tail fills the span with steps of
  which none is so wide; or
- one of its pairs' samples do. Tesselot prints a pair's least sample, median, 90th
  and 99th percentiles, not the samples themselves, so the rule reads those four
  (`row_has_two_clusters`): the 90th percentile more than half the least above it;
  the median within a quarter of that span of either end, so that the samples gather
  at the ends and not between them; and the 99th percentile within a quarter of the
  span of the 90th, so that the upper tenth is a cluster ending where it began and not
  a tail still rising. An upper cluster of less than a tenth of the samples, or a lower
  one of a single sample, cannot be told from a tail or an outlier by these figures.
"""
import statistics

from programs import declarations
from results import measurements

BIMODAL = "bimodal"

# (key, name, which pairs): the median over the class's pairs of each pair's 99th
# percentile.
P99_ROWS = [
    ("matrix_p99_within_l3", "Hand-off p99, same L3 group", "within"),
    ("matrix_p99_across_l3", "Hand-off p99, other L3 group", "across"),
]
P99_KEYS = [key for key, _, _ in P99_ROWS]
P99_UNIT = declarations.named("Tesselot").unit("p99_ns")

# The part of the lower figure by which the upper must exceed it to be far apart.
FAR_APART = 0.5
# The part of the span that the gap of a dip covers at least.
DIP_SHARE = 0.5
# The part of a row's span within which its median and its 99th percentile gather.
GATHERED_SHARE = 0.25

BIMODAL_NOTE = (
    "The hand-offs of Tesselot's {classes} are marked bimodal: the pairs' medians, or one "
    "pair's samples, fall into two clusters far apart, so that the row's one figure stands "
    "for two. On a virtual machine this usually means that the host moves the virtual "
    "processors between cores or core complexes during the run; on real hardware, that "
    "the class mixes pairs of SMT siblings (one core's two threads) with pairs of two "
    "cores. The matrix saved with the run holds every pair's percentiles.")


def nearest_rank(ordered, percent):
    """The value of rank ceil(percent / 100 * n) (1-based) of `ordered` (ascending)."""
    rank = -(-percent * len(ordered) // 100)
    return ordered[max(rank, 1) - 1]


def two_clusters(values):
    """Whether `values` fall into two clusters far apart, by the rule above."""
    ordered = sorted(values)
    if len(ordered) < 2:
        return False
    low, high = nearest_rank(ordered, 10), nearest_rank(ordered, 90)
    if high - low <= FAR_APART * low:
        return False
    between = [value for value in ordered if low <= value <= high]
    widest = max(upper - lower for lower, upper in zip(between, between[1:]))
    return widest >= DIP_SHARE * (high - low)


def row_has_two_clusters(pair):
    """Whether one pair's row shows its samples in two clusters, by the rule above;
    False for a row without percentiles (a run saved before Tesselot printed them)."""
    if "p90_ns" not in pair:
        return False
    least, median, p90, p99 = (pair[field] for field in ("minimum_ns", "median_ns", "p90_ns", "p99_ns"))
    span = p90 - least
    if span <= FAR_APART * least:
        return False
    at_an_end = min(median - least, p90 - median) <= GATHERED_SHARE * span
    return at_an_end and p99 - p90 <= GATHERED_SHARE * span


def pair_class(pair):
    """"within" for a pair of one L3 group, "across" for one of two, None where a
    processor has no known group."""
    first, second = pair["first_l3_group"], pair["second_l3_group"]
    if -1 in (first, second):
        return None
    return "within" if first == second else "across"


def class_figures(pairs):
    """{"within"/"across": (the median of its pairs' p99 or None, whether it is
    bimodal, whether a pair of those with a p99 is disturbed)} for the classes the
    pairs have; the p99 is None where the rows have no percentiles."""
    classes = {}
    for pair in pairs:
        which = pair_class(pair)
        if which is not None:
            classes.setdefault(which, []).append(pair)
    figures = {}
    for which, members in classes.items():
        with_p99 = [pair for pair in members if "p99_ns" in pair]
        bimodal = two_clusters([pair["median_ns"] for pair in members]) or any(
            row_has_two_clusters(pair) for pair in members)
        figures[which] = (statistics.median(pair["p99_ns"] for pair in with_p99) if with_p99 else None,
                          bimodal, any("disturbed" in pair for pair in with_p99))
    return figures


def summary_measurement(key, name):
    """A p99 row: Tesselot runs once in a run, whatever the repeat count."""
    return measurements.new_measurement(key, name, P99_UNIT, "lower", own_repeat=1)


def class_text(which):
    return {"within": "pairs within an L3 group", "across": "pairs across L3 groups"}[which]


def take_spread(pairs, row, warnings):
    """Records the p99 rows, each class's marked bimodal where it is so (and disturbed
    where a pair of it is), and returns {class: bimodal} for the median rows; notes a
    bimodal class in `warnings`."""
    figures = class_figures(pairs)
    for key, name, which in P99_ROWS:
        value, bimodal, disturbed = figures.get(which, (None, False, False))
        measurements.record(row(summary_measurement, key, name), value=value,
                            marks=[BIMODAL] if bimodal else [], disturbed=disturbed)
    bimodal_classes = [which for which, (_, bimodal, _) in figures.items() if bimodal]
    if bimodal_classes:
        warnings.append(BIMODAL_NOTE.format(classes=" and ".join(
            class_text(which) for which in sorted(bimodal_classes, reverse=True))))
    return {which: bimodal for which, (_, bimodal, _) in figures.items()}
