"""Tesselot, the hand-off between every pair of processors (--matrix), run once
before the rounds: its CSV read by its contract, each processor's package in the
programs' numbering, the summary rows that a table and a comparison show, and the
pairs saved whole (`matrix`), drawn as heatmaps (tesselot_heatmap).

The CSV names L3 groups only; packages come from the sysfs topology, numbered as the
programs number processors on Linux, and only where that numbering agrees with the
L3 groups Tesselot printed, since a guessed package would make a wrong row.
"""
import itertools
import json
import os
import re
import statistics

from machine import description, numbering
from programs import declarations, output, tesselot_heatmap, tesselot_spread
from programs.program import Step
from programs.tesselot_heatmap import processor_l3_groups
from report.text import processor_list_text
from results import measurements
from results.checking import describe, expect, is_number

# Its time grows with the square of the processors: 5 s for 15 of them, about half an
# hour for 256; this is twice that.
TIMEOUT_SECONDS = 3600
# A row of about 40 bytes per pair, 1.3 MB for the 32,640 pairs of 256 processors.
OUTPUT_LIMIT_BYTES = 64 << 20
# Beyond the processors whose every pair Tesselot measures within its time limit (about
# 360), and a heatmap of 1024 x 1024 cells at most: a matrix interrupted in its first
# row names one processor more than it has pairs, and its heatmap has every pair of
# them.
MOST_PROCESSORS = 1024
# No progress: the tool takes anything on a standard error as a fault.
ARGUMENTS = ["--quiet"]

DECLARATION = declarations.named("Tesselot")
HEADER = DECLARATION.csv_header
ROW = DECLARATION.row()
UNIT = DECLARATION.unit("median_ns")
# Tesselot before its rows held the 90th and 99th percentiles: the same columns without
# the last two, which a run saved then, or a build of then, still prints.
PERCENTILE_COLUMNS = ",p90_ns,p99_ns"
EARLIER_HEADER = HEADER.removesuffix(PERCENTILE_COLUMNS)
EARLIER_ROW = re.compile(DECLARATION.csv_row.removesuffix(r",((?:0|[1-9][0-9]*)\.[0-9]{2})" * 2)
                         + (output.DISTURBED_END if DECLARATION.disturbed_end else ""))
# Under --home-node the header and each row end, before any disturbed end, in the share
# of the pair's counter page on that node.
with open(DECLARATION.path, encoding="utf-8") as declared:
    HOME_NODE_END = json.load(declared)["output"]["home_node_end"]
HOME_NODE_HEADER = HEADER + HOME_NODE_END["csv_header"]
HOME_NODE_ROW = re.compile(DECLARATION.csv_row + HOME_NODE_END["csv_row"]
                           + (output.DISTURBED_END if DECLARATION.disturbed_end else ""))
# The forms of the CSV, each known by its header: (header, row, whether it holds the
# percentiles, whether it holds pages_on_node).
FORMS = [(HOME_NODE_HEADER, HOME_NODE_ROW, True, True), (HEADER, ROW, True, False),
         (EARLIER_HEADER, EARLIER_ROW, False, False)]

# The summary rows, in table order: over every pair's median, then by where the two
# processors of a pair sit.
SUMMARY_ROWS = [
    ("matrix_minimum", "Matrix hand-off, fastest pair"),
    ("matrix_median", "Matrix hand-off, median pair"),
    ("matrix_maximum", "Matrix hand-off, slowest pair"),
    ("matrix_within_l3", "Matrix hand-off, within an L3 group"),
    ("matrix_across_l3", "Matrix hand-off, across L3 groups"),
]
ACROSS_PACKAGES = ("matrix_across_packages", "Matrix hand-off, across packages")
SUMMARY_KEYS = [key for key, _ in SUMMARY_ROWS] + [ACROSS_PACKAGES[0]] + tesselot_spread.P99_KEYS
# The median rows of each pair class, marked bimodal with the class.
CLASS_ROWS = {"matrix_within_l3": "within", "matrix_across_l3": "across"}


def summary_measurement(key, name):
    """A summary row: Tesselot runs once in a run, whatever the repeat count."""
    return measurements.new_measurement(key, name, UNIT, "lower", own_repeat=1)


def parse_tesselot(stdout, end, complete=True):
    """The pairs of Tesselot's CSV, in its order, as records named by its columns
    (`pinned` true or false); raises ValueError where the output breaks its contract.
    Unless `complete`, the rows may be the first of the schedule only. Rows of the
    earlier header, without the percentiles, give pairs without them; rows of a run
    under --home-node give each pair its `pages_on_node`."""
    header, pattern, percentiles, pages = next(
        (form for form in FORMS if stdout.startswith(form[0].encode("ascii") + end)), FORMS[1])
    rows = output.csv_rows(stdout, end, header, pattern,
                           "a row of two processors, their L3 groups, two times in ns "
                           "with two decimals and yes or no"
                           + (", then two more times" if percentiles else "")
                           + (" and the share of its page on the node" if pages else ""))
    if not rows:
        raise ValueError("it printed its header line and no pair")
    pairs = []
    for number, line, match in rows:
        first, second, first_group, second_group = (int(match.group(i)) for i in range(1, 5))
        median, minimum = (output.figure(match.group(index), f"its line {number}: a time")
                           for index in (5, 6))
        if median == 0 or minimum == 0:
            raise ValueError(f"its line {number} {line!r} has a time of 0.00 ns, and no "
                             f"hand-off takes none")
        if minimum > median:
            raise ValueError(f"its line {number} {line!r} has a least sample above the median")
        pair = {"first": first, "second": second, "first_l3_group": first_group,
                "second_l3_group": second_group, "median_ns": median,
                "minimum_ns": minimum, "pinned": match.group(7) == "yes"}
        if percentiles:
            pair["p90_ns"], pair["p99_ns"] = (
                output.figure(match.group(index), f"its line {number}: a time") for index in (8, 9))
            if not median <= pair["p90_ns"] <= pair["p99_ns"]:
                raise ValueError(f"its line {number} {line!r} has percentiles out of order: "
                                 f"the median, the 90th and the 99th are never below the one "
                                 f"before")
        if pages:
            pair["pages_on_node"] = float(match.group(10))
            if pair["pages_on_node"] > 1:
                raise ValueError(f"its line {number} {line!r} has more than the whole of its "
                                 f"page on the node")
        share = match.group(10 + pages if percentiles else 8)
        if share is not None:
            pair["disturbed"] = output.disturbed_share(share)
        pairs.append(pair)
    check_schedule(pairs, lambda index: f"its line {index + 2}", complete)
    return pairs


def check_schedule(pairs, where, complete=True):
    """Raises ValueError unless the pairs are every unordered pair of the processors
    they name (unless `complete`, the first of them), each once, lower processor
    first, in order of first then second, with each processor in one L3 group
    throughout; `where(index)` names a pair."""
    if not pairs:
        raise ValueError("there is no pair")
    groups = {}
    for index, pair in enumerate(pairs):
        if pair["first"] >= pair["second"]:
            raise ValueError(f"{where(index)} pairs processor {pair['first']} with "
                             f"{pair['second']}, where the lower one comes first")
        for processor, group in ((pair["first"], pair["first_l3_group"]),
                                 (pair["second"], pair["second_l3_group"])):
            if groups.setdefault(processor, group) != group:
                raise ValueError(f"{where(index)} puts processor {processor} in L3 group "
                                 f"{group}, an earlier pair in {groups[processor]}")
    processors = sorted(groups)
    if len(processors) > MOST_PROCESSORS:
        raise ValueError(f"the pairs name {len(processors)} processors, more than the "
                         f"{MOST_PROCESSORS} of any matrix this tool measures and draws")
    # Made one at a time: the pairs of all the processors an interrupted matrix names
    # may be far more than it holds.
    expected = itertools.combinations(processors, 2)
    for index, (pair, (first, second)) in enumerate(zip(pairs, expected)):
        if (pair["first"], pair["second"]) != (first, second):
            raise ValueError(f"{where(index)} is the pair {pair['first']},{pair['second']} "
                             f"where {first},{second} comes next among the pairs of "
                             f"processors {processor_list_text(processors)}")
    expected_count = len(processors) * (len(processors) - 1) // 2
    if complete and len(pairs) != expected_count:
        raise ValueError(f"{len(pairs)} pairs where processors "
                         f"{processor_list_text(processors)} have {expected_count}")


def summary_values(pairs, package_of=None):
    """{summary key: the value, or None where the processors measured have no such
    pair}; across packages only when `package_of` ({processor: package}) is known."""
    medians = [pair["median_ns"] for pair in pairs]

    def median_where(belongs):
        chosen = [pair["median_ns"] for pair in pairs if belongs(pair)]
        return statistics.median(chosen) if chosen else None

    values = {
        "matrix_minimum": min(medians),
        "matrix_median": statistics.median(medians),
        "matrix_maximum": max(medians),
        "matrix_within_l3": median_where(
            lambda p: p["first_l3_group"] == p["second_l3_group"] != -1),
        "matrix_across_l3": median_where(
            lambda p: -1 not in (p["first_l3_group"], p["second_l3_group"])
            and p["first_l3_group"] != p["second_l3_group"]),
    }
    if package_of is not None:
        values["matrix_across_packages"] = median_where(
            lambda p: package_of[p["first"]] != package_of[p["second"]])
    return values


def package_of_processors(pairs, places):
    """{processor: package} for the processors of the pairs, numbered as the programs
    number them; None where that numbering's L3 groups are not the ones the pairs
    name, or the machine has one package, so that no package is guessed."""
    ordered = description.programs_order(places)
    group_numbers = {}
    for place in ordered:
        if place.l3_group != -1:
            group_numbers.setdefault(place.l3_group, len(group_numbers))
    named = processor_l3_groups(pairs)
    if any(processor >= len(ordered) for processor in named):
        return None
    if any(group_numbers.get(ordered[processor].l3_group, -1) != group
           for processor, group in named.items()):
        return None
    packages = {processor: ordered[processor].package for processor in named}
    if -1 in packages.values() or len(set(packages.values())) < 2:
        return None
    return packages


# The run.

def take_tesselot(run, step, state, row, warnings):
    """Keeps the matrix record in `state` and returns the error or None; the summary
    rows take the values, across packages only where the packages are known and
    several."""
    pairs, error = output.read_run(run, parse_tesselot)
    if pairs is None:
        for key, name in SUMMARY_ROWS + [(key, name) for key, name, _ in tesselot_spread.P99_ROWS]:
            measurements.record(row(summary_measurement, key, name), error=error)
        return error
    package_of = package_of_processors(pairs, description.linux_places())
    values = summary_values(pairs, package_of)
    disturbed = [pair for pair in pairs if "disturbed" in pair]
    # A row over a set of pairs that holds a disturbed one: the same summary over the
    # disturbed pairs alone has a value.
    over_disturbed = summary_values(disturbed, package_of) if disturbed else {}
    bimodal = tesselot_spread.take_spread(pairs, row, warnings)
    for key, name in SUMMARY_ROWS + ([ACROSS_PACKAGES] if package_of else []):
        marked = bimodal.get(CLASS_ROWS.get(key), False)
        measurements.record(row(summary_measurement, key, name), value=values[key],
                            disturbed=over_disturbed.get(key) is not None,
                            marks=[tesselot_spread.BIMODAL] if marked else [])
    if disturbed:
        named = ", ".join(f"{pair['first']},{pair['second']} ({pair['disturbed']:.0%})"
                          for pair in disturbed[:5])
        more = f" and {len(disturbed) - 5} more" if len(disturbed) > 5 else ""
        warnings.append(f"Tesselot's pairs {named}{more} never had both processors to "
                        f"themselves: the share is the least of the time their threads ran; "
                        f"the rows over them are marked disturbed.")
    misplaced = [pair for pair in pairs if pair.get("pages_on_node", 1) < 1]
    if misplaced:
        named = ", ".join(f"{pair['first']},{pair['second']}" for pair in misplaced[:5])
        more = f" and {len(misplaced) - 5} more" if len(misplaced) > 5 else ""
        warnings.append(f"Tesselot's pairs {named}{more} had their counter page elsewhere than "
                        f"the node asked for (\"pages_on_node\" below 1 in the matrix): their "
                        f"line was homed on another node, and the rows over them take them all "
                        f"the same.")
    unpinned = sum(1 for pair in pairs if not pair["pinned"])
    if unpinned:
        warnings.append(f"Tesselot could not pin {unpinned} of its {len(pairs)} pairs; "
                        f"they ran where the system placed them (\"pinned\": false in the "
                        f"matrix).")
    state["matrix"] = {"program": run.path, "arguments": run.arguments, "pairs": pairs}
    return None


def take_interrupted(run, state):
    """Keeps the matrix record of the rows Tesselot printed before a signal stopped
    it, where it printed any; the summary rows stay without a value, since a part of
    the pairs has no fastest or median pair of the whole."""
    pairs = run and output.rows_printed(
        run.stdout, output.line_end(run.path),
        lambda stdout, end: parse_tesselot(stdout, end, complete=False))
    if pairs:
        state["matrix"] = {"program": run.path, "arguments": run.arguments, "pairs": pairs,
                           "interrupted": True}
    return bool(pairs)


# The saved run.

def check_section(section):
    """Tesselot's pairs as the tool saves them: every column of its CSV, and every
    pair of the processors named once, in its order, as the heatmap needs them."""
    if not isinstance(section, dict):
        raise ValueError(f"matrix is {describe(section)}, not an object")
    expect(section, "program", str, "matrix")
    pairs = expect(section, "pairs", list, "matrix")
    for index, pair in enumerate(pairs):
        where = f"matrix.pairs[{index}]"
        if not isinstance(pair, dict):
            raise ValueError(f"{where} is {describe(pair)}, not an object")
        for field, minimum in (("first", 0), ("second", 0), ("first_l3_group", -1),
                               ("second_l3_group", -1)):
            if type(pair.get(field)) is not int or pair[field] < minimum:
                raise ValueError(f"{where}.{field} is {describe(pair.get(field))}, not a whole "
                                 f"number of at least {minimum}")
        for field in ("median_ns", "minimum_ns"):
            if not (is_number(pair.get(field)) and pair[field] > 0):
                raise ValueError(f"{where}.{field} is {describe(pair.get(field))}, not a "
                                 f"positive number")
        if pair["minimum_ns"] > pair["median_ns"]:
            raise ValueError(f"{where} has a minimum_ns above its median_ns")
        # A run saved before the rows held percentiles has none.
        if "p90_ns" in pair or "p99_ns" in pair:
            for field in ("p90_ns", "p99_ns"):
                if not (is_number(pair.get(field)) and pair[field] > 0):
                    raise ValueError(f"{where}.{field} is {describe(pair.get(field))}, not a "
                                     f"positive number")
            if not pair["median_ns"] <= pair["p90_ns"] <= pair["p99_ns"]:
                raise ValueError(f"{where} has its median_ns, p90_ns and p99_ns out of order")
        expect(pair, "pinned", bool, where)
        # Only a matrix measured with its counters on one node has it.
        if "pages_on_node" in pair and not (is_number(pair["pages_on_node"])
                                            and 0 <= pair["pages_on_node"] <= 1):
            raise ValueError(f"{where}.pages_on_node is {describe(pair['pages_on_node'])}, not a "
                             f"share from 0 to 1")
        output.check_disturbed(pair, where)
    interrupted = "interrupted" in section and expect(section, "interrupted", bool, "matrix")
    check_schedule(pairs, lambda index: f"matrix.pairs[{index}]",
                          complete=not interrupted)


def node_number(text):
    if not re.fullmatch(r"0|[1-9][0-9]{0,4}", text):
        raise ValueError(f"{text!r} is not a NUMA node's number")
    return int(text)


def add_options(parser):
    parser.add_argument("--matrix", action="store_true",
                        help="also run Tesselot once: the hand-off time between every pair "
                             "of logical processors, saved whole and summed up in the table")
    parser.add_argument("--home-node", metavar="N", type=node_number,
                        help="with --matrix: every pair's counter on NUMA node N, each pair "
                             "saved with whether its page lay there")


def arguments(options):
    """Tesselot's command line for the options."""
    home = [] if options.home_node is None else ["--home-node", str(options.home_node)]
    return ARGUMENTS + home


def settle_options(options, error):
    if options.home_node is not None and not options.matrix:
        error("--home-node places the counters of --matrix's pairs; give both")


def check(options):
    if hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) < 2:
        raise ValueError("--matrix measures pairs of processors, and this tool may run on "
                         "one processor only (its affinity)")


PROGRAM = declarations.program(
    DECLARATION, timeout_seconds=TIMEOUT_SECONDS,
    output_limit_bytes=OUTPUT_LIMIT_BYTES,
    add_options=add_options,
    settle_options=settle_options,
    is_wanted=lambda options: options.matrix,
    check=check,
    once_per_run=True,
    start=lambda options, machine: {"matrix": None, "arguments": arguments(options)},
    steps=lambda state: [Step(state["arguments"])],
    # Every pair of the processors it may run on, in turn.
    pinned=lambda state, step: numbering.usable_processors(),
    step_text=lambda step: "Tesselot, hand-offs between every pair of processors, once in "
                           "the run",
    add_rows=lambda state, row: [row(summary_measurement, key, name) for key, name in SUMMARY_ROWS]
    + [row(tesselot_spread.summary_measurement, key, name) for key, name, _ in tesselot_spread.P99_ROWS],
    take=take_tesselot,
    take_interrupted=take_interrupted,
    saved_section=lambda state: state["matrix"],
    check_section=check_section,
    row_place=lambda key: SUMMARY_KEYS.index(key) if key in SUMMARY_KEYS else None,
    panels=tesselot_heatmap.panels,
    page_section=tesselot_heatmap.page_section)
