"""Where a latency curve by working-set size shows each cache level ending, and which
size each of Cascane's rows should then be read by.

A virtual machine may report cache sizes that are not the host's: a guest told of one
300 MiB L3 would read "Latency, L3" at 150 MiB, which is memory. The curve itself
shows where each level ends, as the size half-way up the latency's step; where the
size the system reports and the curve's are more than a factor of two apart, the row
is read at the curve's level, and the note says so.
"""
import itertools
import math
import statistics

# A rise from one size to the next of more than this is part of a step...
RISING = 1.1
# ... and a run of such rises that lifts the latency by this much in all is a step:
# the smallest of the steps from one level to the next is about two.
STEP = 1.5
# Sizes this far apart, either way, disagree.
DISAGREEING = 2.0


def median_curve(runs):
    """The median latency at each size of runs that measured the same sizes; the
    first run's curve where they did not."""
    sizes = [point["bytes"] for point in runs[0]]
    if any([point["bytes"] for point in points] != sizes for points in runs):
        return runs[0]
    return [{"bytes": size, "ns": statistics.median(points[index]["ns"] for points in runs)}
            for index, size in enumerate(sizes)]


def level_ends(points):
    """The sizes at which the curve steps up from one level to the next, ascending:
    for each step, the measured size whose latency lies nearest the step's middle (the
    geometric mean of the latencies before and after it). The climb out of a level
    starts well before its size, as lines begin to contend for its sets, and is half
    done about where the level ends."""
    ends, start = [], None
    for index in range(1, len(points) + 1):
        rising = index < len(points) and points[index]["ns"] > points[index - 1]["ns"] * RISING
        if rising and start is None:
            start = index - 1
        elif not rising and start is not None:
            climb = points[start:index]
            if climb[-1]["ns"] >= climb[0]["ns"] * STEP:
                middle = math.log(climb[0]["ns"] * climb[-1]["ns"]) / 2
                ends.append(min(climb, key=lambda point: abs(math.log(point["ns"]) - middle))["bytes"])
            start = None
    return ends


def matched_ends(sizes, ends):
    """The curve's end matched to each of the ascending reported `sizes`, or None: as
    many levels matched as can be, in order, each to its own end, the ends chosen
    nearest the sizes on a doubling scale, so that an extra step (a TLB's reach) or a
    step beyond the sweep leaves the others' matches alone."""
    count = min(len(sizes), len(ends))
    if not count:
        return [None] * len(sizes)
    _, levels, chosen = min(
        ((sum(abs(math.log(end / sizes[level])) for level, end in zip(levels, chosen)), levels, chosen)
         for levels in itertools.combinations(range(len(sizes)), count)
         for chosen in itertools.combinations(ends, count)), key=lambda each: each[0])
    matched = dict(zip(levels, chosen))
    return [matched.get(level) for level in range(len(sizes))]


def compared_levels(reported, points):
    """{level: {"reported", "curve", "used"}} for each level the system reports: the
    curve's end matched to it (None where the curve shows none), and "curve" used
    where the two are more than DISAGREEING apart."""
    levels = sorted(reported, key=lambda name: ("l1d", "l2", "l3").index(name))
    sizes = [reported[level] for level in levels]
    compared = {}
    for level, size, curve in zip(levels, sizes, matched_ends(sizes, level_ends(points))):
        apart = curve is not None and max(curve / size, size / curve) > DISAGREEING
        compared[level] = {"reported": size, "curve": curve, "used": "curve" if apart else "reported"}
    return compared


def reading_caches(levels):
    """{level: the size its row is read by} from compared_levels."""
    return {level: compared["curve"] if compared["used"] == "curve" else compared["reported"]
            for level, compared in levels.items()}


NOTE_START = "the system reports an"


def disagreement_notes(levels, row_names, labels, size_text):
    """A note for each level read at the curve's size instead of the reported one."""
    return [f"{NOTE_START} {labels[level]} of {size_text(compared['reported'])}, but "
            f"Cascane's curve steps up at {size_text(compared['curve'])}, more than a factor "
            f"of {DISAGREEING:.0f} apart; {row_names[level]} is read at the curve's level "
            f"(at {size_text(compared['curve'] // 2)}), not the reported one."
            for level, compared in levels.items() if compared["used"] == "curve"]


def check_levels(levels, where):
    """For the saved file's check."""
    if not isinstance(levels, dict):
        raise ValueError(f"{where} is not an object")
    for level, compared in levels.items():
        sizes_fine = isinstance(compared, dict) and all(
            (compared.get(field) is None and field == "curve")
            or (type(compared.get(field)) is int and compared[field] > 0)
            for field in ("reported", "curve"))
        if not sizes_fine or compared.get("used") not in ("reported", "curve") or (
                compared["used"] == "curve" and compared["curve"] is None):
            raise ValueError(f"{where}.{level} is not the sizes reported and on the curve, "
                             f"and which of them was used")
