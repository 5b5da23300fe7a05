"""How a run's hand-offs spread, drawn beside its heatmap: for each pair class (the
pairs of one L3 group, the pairs across two) a histogram of its pairs' medians on a
log time axis, lines at the class's median, 90th and 99th percentile figures, and
Pellicot's figure of every run of the same class as a point on the same axis, so that
hand-offs that are two figures show as two clusters of bars or points.

Tesselot prints a pair's least sample, median and percentiles, not its samples, so each
pair is one sample of its class: its median. The lines are the medians over the class's
pairs of each pair's median, 90th and 99th percentile, the figures of the table's rows.
The same bands are drawn as SVG for the page and on matplotlib axes for the picture.
"""
import html
import math
import statistics
from typing import NamedTuple

from programs import pellicot, tesselot_spread
from report.panels import Panel
from results import measurements

# Bins of a twentieth of a decade, 12 % wide: a cluster of one pair class's medians,
# which spread by a few per cent, fills one to three of them.
BINS_PER_DECADE = 20

# (class, what the page calls it, Pellicot's row of that class)
CLASSES = [
    ("within", pellicot.SAME_L3, pellicot.KEYS[0]),
    ("across", pellicot.OTHER_L3, pellicot.KEYS[1]),
]

# (which figure of the pairs, its label, how it is drawn in SVG and in matplotlib)
MARKS = [
    ("median_ns", "median", "", "-"),
    ("p90_ns", "p90", "6 3", "--"),
    ("p99_ns", "p99", "2 2", ":"),
]

COLOURS = {"within": "#1f77b4", "across": "#ff7f0e"}
POINT_COLOUR = "#222222"

MEANING = ("Beside each heatmap, how its hand-offs spread, one band per pair class "
           "(pairs in one L3 group, pairs across two) on a log time axis: the bars count "
           "the pairs whose median falls in each bin, the lines are the class's median, "
           "p90 and p99 over its pairs (the table's rows), and the dots are Pellicot's "
           "figure of each run of that class. Two clusters of bars or dots far apart mean "
           "that the class's one figure stands for two.")


class Band(NamedTuple):
    """One pair class: its counts of pair medians per bin, its (label, value) lines
    and Pellicot's value of each run."""
    which: str
    name: str
    counts: list
    marks: list
    points: list


class Distribution(NamedTuple):
    """The bands of a run on one axis: the bins' edges in ns, ascending, and the pairs
    left out because a processor of theirs has no known L3 group."""
    edges: list
    bands: list
    unclassed: int


def bin_index(value):
    """The bin of a value in ns, counted from 1 ns: bin k holds 10^(k/20) up to the
    next edge."""
    return math.floor(round(math.log10(value) * BINS_PER_DECADE, 9))


def edge(index):
    return 10 ** (index / BINS_PER_DECADE)


def pellicot_values(run):
    """{Pellicot's row key: every run's value} of the run's hand-off rows."""
    keys = {key for _, _, key in CLASSES}
    return {measurement.key: measurements.measured_values(measurement)
            for measurement in run.get("measurements", []) if measurement.key in keys}


def distribution_of(run):
    """The bands of the run's matrix, a class only where it has pairs or Pellicot
    values; None where the run has no matrix."""
    pairs = (run.get("matrix") or {}).get("pairs")
    if not pairs:
        return None
    members = {which: [] for which, _, _ in CLASSES}
    unclassed = 0
    for pair in pairs:
        which = tesselot_spread.pair_class(pair)
        if which is None:
            unclassed += 1
        else:
            members[which].append(pair)
    points = pellicot_values(run)
    drawn = [(which, name, members[which], points.get(key, []))
             for which, name, key in CLASSES if members[which] or points.get(key)]
    values = [value for _, _, chosen, shown in drawn for value in shown] + [
        pair[field] for _, _, chosen, _ in drawn for pair in chosen
        for field, _, _, _ in MARKS if field in pair]
    if not values:
        return Distribution([], [], unclassed)
    # A bin of room on either side, so that no bar or dot sits on the frame.
    first, last = bin_index(min(values)) - 1, bin_index(max(values)) + 1
    edges = [edge(index) for index in range(first, last + 2)]
    bands = []
    for which, name, chosen, shown in drawn:
        counts = [0] * (last - first + 1)
        for pair in chosen:
            counts[bin_index(pair["median_ns"]) - first] += 1
        marks = [(label, statistics.median(pair[field] for pair in chosen))
                 for field, label, _, _ in MARKS
                 if chosen and all(field in pair for pair in chosen)]
        bands.append(Band(which, name, counts, marks, shown))
    return Distribution(edges, bands, unclassed)


def axis_ticks(low, high):
    """(value, labelled) of the ticks between low and high: 1 to 9 times each power of
    ten, labelled at 1, 2, 3 and 5 times it, or every one where that labels fewer than
    two."""
    ticks = [factor * 10 ** power
             for power in range(math.floor(math.log10(low)), math.ceil(math.log10(high)) + 1)
             for factor in range(1, 10) if low <= factor * 10 ** power <= high]
    labelled = [tick for tick in ticks if int(f"{tick:e}"[0]) in (1, 2, 3, 5)]
    return [(tick, tick in labelled or len(labelled) < 2) for tick in ticks]


def tick_text(value):
    return f"{value:g}"


# The page's SVG.

WIDTH, LEFT, RIGHT, TOP, BAND, AXIS = 620, 120, 20, 20, 120, 44
# Of a band's height: the tallest bar, and the strip below the bars that holds the dots.
BAR_SHARE, POINT_STRIP = 0.7, 18


def distribution_svg(distribution, label):
    """The bands as SVG, each bar, line and dot titled with what it is."""
    edges, bands = distribution.edges, distribution.bands
    low, high = edges[0], edges[-1]
    plot_width = WIDTH - LEFT - RIGHT
    height = TOP + BAND * len(bands) + AXIS

    def x_of(value):
        return LEFT + (math.log10(value) - math.log10(low)) / (
            math.log10(high) - math.log10(low)) * plot_width

    parts = [f"<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"spread\" width=\"{WIDTH}\" "
             f"height=\"{height}\" role=\"img\" aria-label=\"{html.escape(label)}\">"]
    bottom = TOP + BAND * len(bands)
    for tick, labelled in axis_ticks(low, high):
        x = f"{x_of(tick):.1f}"
        parts.append(f"<line x1=\"{x}\" y1=\"{TOP}\" x2=\"{x}\" y2=\"{bottom}\" "
                     f"stroke=\"#{'ccc' if labelled else 'eee'}\"/>")
        if labelled:
            parts.append(f"<text x=\"{x}\" y=\"{bottom + 16}\" font-size=\"11\" "
                         f"text-anchor=\"middle\">{tick_text(tick)}</text>")
    parts.append(f"<text x=\"{LEFT + plot_width / 2}\" y=\"{bottom + 36}\" font-size=\"12\" "
                 f"text-anchor=\"middle\">one-way hand-off (ns, log axis): lower is faster"
                 f"</text>")
    for position, band in enumerate(bands):
        parts.append(band_svg(band, edges, x_of, TOP + BAND * position))
    parts.append(f"<line x1=\"{LEFT}\" y1=\"{bottom}\" x2=\"{WIDTH - RIGHT}\" y2=\"{bottom}\" "
                 f"stroke=\"#444\"/></svg>")
    return "".join(parts)


def band_svg(band, edges, x_of, top):
    colour = COLOURS[band.which]
    base = top + BAND - POINT_STRIP
    tallest = max(band.counts) or 1
    parts = [f"<g class=\"band\" data-class=\"{band.which}\">",
             f"<text x=\"{LEFT - 8}\" y=\"{base - 20}\" font-size=\"12\" text-anchor=\"end\">"
             f"{html.escape(band.name)}</text>",
             *(f"<text x=\"{LEFT - 8}\" y=\"{base - 7 + 11 * line}\" font-size=\"10\" "
               f"text-anchor=\"end\" fill=\"#666\">{text}</text>"
               for line, text in enumerate(count_lines(band))),
             f"<line x1=\"{LEFT}\" y1=\"{base}\" x2=\"{WIDTH - RIGHT}\" y2=\"{base}\" "
             f"stroke=\"#999\"/>"]
    for index, count in enumerate(band.counts):
        if not count:
            continue
        left, right = x_of(edges[index]), x_of(edges[index + 1])
        bar = count / tallest * BAR_SHARE * (BAND - POINT_STRIP)
        parts.append(f"<rect class=\"bin\" x=\"{left:.2f}\" y=\"{base - bar:.2f}\" "
                     f"width=\"{right - left:.2f}\" height=\"{bar:.2f}\" fill=\"{colour}\" "
                     f"fill-opacity=\"0.7\"><title>{count} {'pair' if count == 1 else 'pairs'} "
                     f"with a median of {edges[index]:.1f} to {edges[index + 1]:.1f} ns"
                     f"</title></rect>")
    for row, ((label, value), (_, _, dashes, _)) in enumerate(zip(band.marks, MARKS)):
        # Each label a row of its own: a p90 close to the median would hide it.
        x, label_y = f"{x_of(value):.1f}", top + 9 + 10 * row
        parts.append(f"<line class=\"mark\" x1=\"{x}\" y1=\"{label_y + 3}\" x2=\"{x}\" "
                     f"y2=\"{base}\" "
                     f"stroke=\"{colour}\" stroke-width=\"1.5\""
                     + (f" stroke-dasharray=\"{dashes}\"" if dashes else "")
                     + f"><title>{label} over the pairs: {value:.2f} ns</title></line>"
                     f"<text x=\"{x}\" y=\"{label_y}\" font-size=\"9\" text-anchor=\"middle\">"
                     f"{label}</text>")
    for run, value in enumerate(band.points):
        # Three rows of dots, so that runs of one figure stay apart enough to count.
        y = base + 5 + 4 * (run % 3)
        parts.append(f"<circle class=\"run\" cx=\"{x_of(value):.2f}\" cy=\"{y}\" r=\"3.5\" "
                     f"fill=\"{POINT_COLOUR}\" fill-opacity=\"0.6\"><title>Pellicot, run "
                     f"{run + 1}: {value:g} ns</title></circle>")
    parts.append("</g>")
    return "".join(parts)


def count_lines(band):
    pairs, runs = sum(band.counts), len(band.points)
    return [f"{pairs} {'pair' if pairs == 1 else 'pairs'}",
            *([f"{runs} Pellicot {'run' if runs == 1 else 'runs'}"] if runs else [])]


def caption(distribution):
    left_out = (f" {distribution.unclassed} pairs with a processor of no known L3 group "
                f"are left out." if distribution.unclassed else "")
    percentiles = any(len(band.marks) == len(MARKS) for band in distribution.bands)
    lines = ("solid line: the median over the pairs of each pair's median; dashed: of "
             "its p90; dotted: of its p99" if percentiles else
             "line: the median over the pairs of each pair's median (this matrix has no "
             "percentiles)")
    return (f"<p>Bars: pairs per bin of their median, {BINS_PER_DECADE} bins a decade; "
            f"{lines}; dots: Pellicot's hand-off of each run.{left_out}</p>")


def page_part(run, label):
    """The run's distribution as SVG with its caption, or None where it has no matrix
    or nothing to draw."""
    distribution = distribution_of(run)
    if distribution is None or not distribution.bands:
        return None
    return (distribution_svg(distribution, f"spread of the hand-offs, {label}")
            + "\n" + caption(distribution))


# The picture's panel.

DOTS_LABEL = "Pellicot, each run"

def distribution_panel(axes, run, label):
    distribution = distribution_of(run)
    edges, bands = distribution.edges, distribution.bands
    axes.set_xscale("log")
    axes.minorticks_off()  # the ticks below are every 1 to 9 times a power of ten
    for position, band in enumerate(reversed(bands)):
        colour = COLOURS[band.which]
        tallest = max(band.counts) or 1
        heights = [count / tallest * BAR_SHARE for count in band.counts]
        axes.bar(edges[:-1], heights, [right - left for left, right in zip(edges, edges[1:])],
                 bottom=position, align="edge", color=colour, alpha=0.7,
                 label=f"{band.name}: pairs per bin of their median")
        for row, ((mark, value), (_, _, _, style)) in enumerate(zip(band.marks, MARKS)):
            top = position + 0.88 - 0.08 * row  # a label a row, as on the page
            axes.plot([value, value], [position, top], linestyle=style, color=colour,
                      linewidth=1.5)
            axes.annotate(mark, (value, top), ha="center", va="bottom", fontsize="x-small")
        if band.points:
            rows = [position - 0.08 - 0.05 * (run % 3) for run in range(len(band.points))]
            axes.plot(band.points, rows, linestyle="none", marker="o", markersize=5,
                      color=POINT_COLOUR, alpha=0.6, label=DOTS_LABEL)
    axes.set_xlim(edges[0], edges[-1])
    axes.set_ylim(-0.3, len(bands))
    axes.set_yticks([position + 0.35 for position in range(len(bands))])
    axes.set_yticklabels(["\n".join([band.name, *count_lines(band)]) for band in reversed(bands)])
    ticks = axis_ticks(edges[0], edges[-1])
    axes.set_xticks([tick for tick, _ in ticks])
    axes.set_xticklabels([tick_text(tick) if labelled else "" for tick, labelled in ticks])
    axes.set_xlabel("one-way hand-off (ns, log axis): lower is faster; lines: median, p90, "
                    "p99 over the pairs")
    axes.set_title(f"Spread of the hand-offs (Tesselot's pairs and Pellicot's runs), {label}")
    # The bands' bars top to bottom as the bands read (drawn bottom up), then the dots once.
    handles, names = axes.get_legend_handles_labels()
    entries = dict(reversed([(name, handle) for handle, name in zip(handles, names)
                             if name != DOTS_LABEL]))
    if DOTS_LABEL in names:
        entries[DOTS_LABEL] = handles[names.index(DOTS_LABEL)]
    axes.legend(list(entries.values()), list(entries), loc="upper right", fontsize="small")


def panels(runs, labels):
    """A panel of each run whose matrix has something to draw; the page shows its own
    SVG beside the heatmap."""
    return [Panel(lambda axes, _runs, _labels, run=run, label=label:
                  distribution_panel(axes, run, label), wide=True, height=3 + len(shown.bands),
                  in_page_figure=False)
            for run, label in zip(runs, labels)
            if (shown := distribution_of(run)) is not None and shown.bands]
