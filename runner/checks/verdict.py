"""A check's verdict and the careful reading of a saved run that every check shares.

A saved run may come from an older tool, lack a field, or hold anything at all where
a figure belongs; a reader here gives None for what is missing and raises Unreadable,
with the reason, for what is there but no figure of a machine, so that the check says
`unknown` instead of judging it."""
import statistics

from results.measurements import Measurement
from results.result import Result

OK, LOOK, PROBLEM, UNKNOWN = "ok", "look", "problem", "unknown"
LEVELS = (OK, LOOK, PROBLEM, UNKNOWN)

# Where the references the checks hold figures against are explained, with their sources.
DOC = "docs/reading-results.md"

# Bounds beyond which a figure is no machine's: DDR-200 to well past DDR5's fastest; the
# most slots of the largest boards (eight sockets of sixteen).
LEAST_MTS, MOST_MTS = 100, 20000
MOST_SLOTS = 256
MOST_MODULE_BYTES = 2**42


class Unreadable(ValueError):
    """The record cannot be judged: a field holds what no machine gives, or what it
    holds is no figure of the machine measured; `to_try` is what would tell."""
    def __init__(self, reason, to_try="measure again with this tool"):
        super().__init__(reason)
        self.to_try = to_try


def verdict(check, level, finding, reference, anchor, to_try=None):
    """The record of one check: `to_try` is what to change for look and problem, and
    what would tell for unknown."""
    return {"check": check, "level": level, "finding": finding, "reference": reference,
            "source": f"{DOC}#{anchor}", "try": to_try}


def whole(value, least, most, what):
    """A whole number within [least, most], None for null; raises Unreadable for any
    other value."""
    if value is None:
        return None
    if type(value) is not int or not least <= value <= most:
        raise Unreadable(f"{what} is {shown(value)}, not a whole number from {least} to {most}")
    return value


def shown(value):
    text = repr(value)
    return text if len(text) <= 30 else text[:27] + "..."


def section(record, key, kind=dict):
    value = record.get(key) if isinstance(record, (dict, Result)) else None
    return value if isinstance(value, kind) else None


def field(record, *path):
    """The value at the path of keys through nested objects, or None where a step is
    missing or no object."""
    for key in path:
        if not isinstance(record, (dict, Result)):
            return None
        record = record.get(key)
    return record


def sentence(parts):
    """Parts joined by semicolons, as a sentence."""
    text = "; ".join(parts)
    return text[:1].upper() + text[1:] + "."


def row(run, key, positive=True):
    """The measurement of that key with values (a median above 0 unless `positive` is
    false: a difference of two figures may be below), or None."""
    for measurement in section(run, "measurements", (list, tuple)) or []:
        if isinstance(measurement, Measurement) and measurement.key == key and measurement.summary:
            median = measurement.summary.median
            if (measurement.summary.count and isinstance(median, (int, float)) and not isinstance(median, bool)
                    and (median > 0 or not positive)):
                return measurement
    return None


def median_of(run, key, positive=True):
    measurement = row(run, key, positive)
    return None if measurement is None else measurement.summary.median


def values_of(measurement):
    return [repeat.value for repeat in measurement.repeats if isinstance(repeat.value, (int, float))]


def is_bimodal(values):
    """Whether three or more values fall into two groups, the upper's least 1.5 times
    the lower's greatest or more, each group holding one in five of them or more."""
    values = sorted(value for value in values if value > 0)
    if len(values) < 3:
        return False
    gap, at = max((values[index + 1] / values[index], index + 1) for index in range(len(values) - 1))
    least = max(1, len(values) // 5)
    return gap >= 1.5 and least <= at <= len(values) - least


def median(values):
    return statistics.median(values)


def plural(count, word, many=None):
    return f"{count} {word if count == 1 else many or word + 's'}"


def listed(words):
    words = list(words)
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]
