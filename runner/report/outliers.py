"""The fleet's odd one out: in each row, the host whose median lies far from the other
hosts', and the fields of its machine record in which it differs from the majority.

The rule is Iglewicz and Hoaglin's: a host is an outlier in a row where its median
lies more than 3.5 median absolute deviations from the median of the hosts' medians,
the deviation scaled by 1.4826 so that it is a normal spread's standard deviation
(their modified z-score of 3.5). Median and deviation both ignore one wild host, so
one odd machine cannot hide itself by widening the spread, as it would a standard
deviation. With fewer than FEWEST_HOSTS hosts, no median says what the fleet is.
"""
import json
import statistics

from report import configuration_report
from results import measurements

DEVIATIONS = 3.5
FEWEST_HOSTS = 5
# The median absolute deviation of normal values is 0.6745 of their standard deviation.
NORMAL_SCALE = 1.4826
# Where most hosts share one median, their median absolute deviation is 0; the mean
# absolute deviation, scaled to a normal spread the same way, stands in for it.
MEAN_DEVIATION_SCALE = 1.2533

OUTLIER = "outlier"

RULE = (f"a host is {OUTLIER} in a row where its median lies more than {DEVIATIONS} median "
        f"absolute deviations (scaled by {NORMAL_SCALE}, a normal spread's standard deviation) "
        f"from the median of the hosts' medians, among {FEWEST_HOSTS} or more hosts")


def far_from_the_rest(values):
    """The indexes of the values that the rule marks; none among fewer than
    FEWEST_HOSTS or where every value is alike."""
    if len(values) < FEWEST_HOSTS:
        return []
    middle = statistics.median(values)
    deviations = [abs(value - middle) for value in values]
    spread = NORMAL_SCALE * statistics.median(deviations)
    if not spread:
        spread = MEAN_DEVIATION_SCALE * statistics.fmean(deviations)
    if not spread:
        return []
    return [index for index, deviation in enumerate(deviations) if deviation / spread > DEVIATIONS]


def comparable_median(measurement):
    """A row's median where it is one figure of the host: measured, and not failed."""
    if measurement is None or measurement.status == measurements.FAILED:
        return None
    return measurement.summary.median if measurement.summary.count else None


def outlier_rows(runs):
    """{key: [indexes of the runs marked in it]} over every row that FEWEST_HOSTS or
    more runs measured in one unit."""
    by_key = [{m.key: m for m in run["measurements"]} for run in runs]
    keys = []
    for run in runs:
        keys += [m.key for m in run["measurements"] if m.key not in keys]
    marked = {}
    for key in keys:
        rows = [(index, rows_of_run[key]) for index, rows_of_run in enumerate(by_key)
                if comparable_median(rows_of_run.get(key)) is not None]
        if len({row.unit for _, row in rows}) > 1:
            continue
        far = far_from_the_rest([comparable_median(row) for _, row in rows])
        if far:
            marked[key] = [rows[position][0] for position in far]
    return marked


def record_fields(machine):
    """The machine record as compared between hosts: its configuration spread into
    dotted names, the memory modules as their count, size, type and speed (not where
    each sits or who made it), and no host name."""
    flat = configuration_report.comparable(machine)
    flat.pop("hostname", None)
    for field in configuration_report.RESTATED_FIELDS:
        flat.pop(field, None)
    modules = machine.get("memory_modules")
    if modules is not None:
        flat["memory_modules"] = configuration_report.modules_text(modules)
    return flat


def majority_differences(runs, index):
    """[(field, the run's value, the majority's)] of the fields in which run `index`
    differs from a value that more than half of the other runs share."""
    fields = [record_fields(run["machine"]) for run in runs]
    others = [fields_of_run for position, fields_of_run in enumerate(fields) if position != index]
    names = []
    for fields_of_run in fields:
        names += [name for name in fields_of_run if name not in names]
    differing = []
    for name in sorted(names, key=configuration_report.order_of):
        counts = {}
        for fields_of_run in others:
            text = json.dumps(fields_of_run.get(name), sort_keys=True)
            counts[text] = counts.get(text, 0) + 1
        shared, count = max(counts.items(), key=lambda item: item[1])
        own = fields[index].get(name)
        if count * 2 > len(others) and json.dumps(own, sort_keys=True) != shared:
            differing.append((name, own, json.loads(shared)))
    return differing


def find_outliers(runs, labels):
    """Per run marked in any row, in the runs' order: its label, the keys of its rows
    and its fields that differ from the majority."""
    marked = outlier_rows(runs)
    found = []
    for index, label in enumerate(labels):
        keys = [key for key, indexes in marked.items() if index in indexes]
        if keys:
            found.append({"run": label, "rows": keys,
                          "differs": majority_differences(runs, index)})
    return found


def field_text(name, value):
    if name == "memory_modules":
        return str(value)
    return configuration_report.value_text(name, value)


def outlier_notes(runs, labels):
    """One line per outlier host: its rows by name and where its record differs from
    the majority's; then the rule. Empty where no host is marked."""
    found = find_outliers(runs, labels)
    if not found:
        return []
    names = {m.key: m.name for run in runs for m in run["measurements"]}
    lines = []
    for host in found:
        rows = ", ".join(names[key] for key in host["rows"])
        differs = "; ".join(f"{name} {field_text(name, own)} (the majority: "
                            f"{field_text(name, majority)})"
                            for name, own, majority in host["differs"])
        lines.append(f"Outlier {host['run']} in {rows}; its machine differs from the "
                     f"majority's in " + (differs if differs else "no recorded field") + ".")
    return lines + [f"The rule: {RULE}."]


def outliers_record(runs, labels):
    """The outliers as data, for the comparison's JSON."""
    return {"rule": RULE,
            "hosts": [{"run": host["run"], "rows": host["rows"],
                       "differs": [{"field": name, "value": own, "majority": majority}
                                   for name, own, majority in host["differs"]]}
                      for host in find_outliers(runs, labels)]}
