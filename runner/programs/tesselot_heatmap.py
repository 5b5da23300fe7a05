"""The heatmap of a run's hand-off matrix, a panel of the picture and an SVG of its
own on the page: processors on both axes in the programs' numbering, each pair's
median in both of its cells, and lines where one L3 group ends and the next begins,
so that groups show as blocks. How the same hand-offs spread (tesselot_distribution)
follows it in the picture and stands beside it on the page."""
import html
import math

from programs import tesselot_distribution
from report.panels import Panel

# Enough tick labels to find a processor, few enough to read at 256 processors.
MOST_TICKS = 16
# Up to this many processors each cell holds its value, still legible in a panel.
MOST_VALUES_SHOWN = 24


MEANING = ("Each cell is the median one-way hand-off time between two logical "
           "processors; lower is faster. Blocks along the diagonal are L3 groups, whose "
           "members share a cache; the cells between blocks cross groups or packages. "
           "Point at a cell for its pair and values. "
           + tesselot_distribution.MEANING)


def has_matrix(run):
    return bool(run.get("matrix", {}).get("pairs"))


def processor_l3_groups(pairs):
    """{processor: its L3 group} of every processor the pairs name."""
    groups = {}
    for pair in pairs:
        groups[pair["first"]] = pair["first_l3_group"]
        groups[pair["second"]] = pair["second_l3_group"]
    return groups


def grid_of(pairs):
    """(the processors in order, rows of each pair's median by position, NaN on the
    diagonal and wherever no pair was measured)."""
    processors = sorted({pair[end] for pair in pairs for end in ("first", "second")})
    position = {processor: index for index, processor in enumerate(processors)}
    grid = [[math.nan] * len(processors) for _ in processors]
    for pair in pairs:
        first, second = position[pair["first"]], position[pair["second"]]
        grid[first][second] = grid[second][first] = pair["median_ns"]
    return processors, grid


def l3_boundaries(processors, groups):
    """The positions between neighbouring processors of different L3 groups."""
    return [index - 0.5 for index in range(1, len(processors))
            if groups[processors[index]] != groups[processors[index - 1]]]


def heatmap_panel(axes, run, label):
    pairs = run["matrix"]["pairs"]
    processors, grid = grid_of(pairs)
    image = axes.imshow(grid, cmap="viridis", interpolation="nearest")
    axes.figure.colorbar(image, ax=axes, label="one-way hand-off (ns), median: lower is faster")
    # The diagonal pairs a processor with itself: no pair, so crossed out, not left blank.
    diagonal = range(len(processors))
    axes.plot(diagonal, diagonal, linestyle="none", marker="x", color="0.55",
              markersize=max(3, 120 / len(processors)), label="no pair")
    if len(processors) <= MOST_VALUES_SHOWN:
        darkest, lightest = image.get_clim()
        for row, values in enumerate(grid):
            for column, value in enumerate(values):
                if not math.isnan(value):
                    # Light text on the dark end of the map, dark on the light end.
                    light = (value - darkest) < 0.6 * (lightest - darkest)
                    axes.text(column, row, f"{value:.0f}", ha="center", va="center",
                              fontsize=7, color="white" if light else "black")
    boundaries = l3_boundaries(processors, processor_l3_groups(pairs))
    for boundary in boundaries:
        axes.axhline(boundary, color="white", linewidth=1.2)
        axes.axvline(boundary, color="white", linewidth=1.2)
    step = math.ceil(len(processors) / MOST_TICKS)
    ticks = list(range(0, len(processors), step))
    for set_ticks, set_labels in ((axes.set_xticks, axes.set_xticklabels),
                                  (axes.set_yticks, axes.set_yticklabels)):
        set_ticks(ticks)
        set_labels([str(processors[tick]) for tick in ticks])
    axes.set_xlabel("logical processor (the programs' numbering)")
    axes.set_ylabel("logical processor")
    unpinned = sum(1 for pair in pairs if not pair["pinned"])
    note = f", {unpinned} pairs unpinned" if unpinned else ""
    groups = "white lines: L3 group boundaries" if boundaries else "one L3 group"
    axes.set_title(f"Hand-off between every pair (Tesselot), {label}{note}\n{groups}; "
                   f"x: no pair (a processor with itself)")


def panels(runs, labels):
    """A heatmap of each run with a matrix, which holds one run only, and how its
    hand-offs spread; the page shows its own, which names each pair on hover."""
    made = []
    for run, label in zip(runs, labels):
        if has_matrix(run):
            made.append(Panel(lambda axes, _runs, _labels, run=run, label=label:
                              heatmap_panel(axes, run, label), wide=True, height=8,
                              in_page_figure=False))
            made += tesselot_distribution.panels([run], [label])
    return made


HEATMAP_CELL, HEATMAP_MARGIN = 18, 40


# The narrowest the heatmap's part of the page is, so that its colour scale stays
# readable beside a heatmap of a few processors.
NARROWEST_PART = 320


def heatmap_width(run):
    return HEATMAP_CELL * len(processor_l3_groups(run["matrix"]["pairs"])) + HEATMAP_MARGIN


def heatmap_svg(run, label, cell=HEATMAP_CELL):
    """The matrix as SVG of its own: a square per pair whose title shows on hover."""
    import matplotlib

    pairs = run["matrix"]["pairs"]
    processors, grid = grid_of(pairs)
    by_positions = {}
    position = {processor: index for index, processor in enumerate(processors)}
    for pair in pairs:
        by_positions[position[pair["first"]], position[pair["second"]]] = pair
    medians = [pair["median_ns"] for pair in pairs]
    low, high = min(medians), max(medians)
    colours = matplotlib.colormaps["viridis"]
    size, margin = cell * len(processors), HEATMAP_MARGIN
    parts = [f"<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"heatmap\" "
             f"width=\"{size + margin}\" height=\"{size + margin}\" role=\"img\" "
             f"aria-label=\"{html.escape(label)}\">"]
    for row in range(len(processors)):
        for column in range(len(processors)):
            x, y = margin + column * cell, margin + row * cell
            if row == column:
                parts.append(f"<rect x=\"{x}\" y=\"{y}\" width=\"{cell}\" height=\"{cell}\" "
                             f"fill=\"#ddd\"><title>processor {processors[row]}: no pair"
                             f"</title></rect>")
                continue
            pair = by_positions.get((min(row, column), max(row, column)))
            if pair is None:  # not reached before the matrix was interrupted
                parts.append(f"<rect x=\"{x}\" y=\"{y}\" width=\"{cell}\" height=\"{cell}\" "
                             f"fill=\"#fff\"><title>processors {processors[min(row, column)]} "
                             f"and {processors[max(row, column)]}: not measured</title></rect>")
                continue
            share = 0.0 if high == low else (pair["median_ns"] - low) / (high - low)
            red, green, blue, _ = colours(share)
            fill = f"#{int(red * 255):02x}{int(green * 255):02x}{int(blue * 255):02x}"
            parts.append(
                f"<rect class=\"pair\" x=\"{x}\" y=\"{y}\" width=\"{cell}\" height=\"{cell}\" "
                f"fill=\"{fill}\"><title>processors {pair['first']} and {pair['second']} "
                f"(L3 groups {pair['first_l3_group']} and {pair['second_l3_group']}): median "
                f"{pair['median_ns']:.2f} ns, least {pair['minimum_ns']:.2f} ns"
                f"{'' if pair['pinned'] else ', not pinned'}</title></rect>")
    step = max(1, -(-len(processors) // MOST_TICKS))
    for index in range(0, len(processors), step):
        centre = margin + index * cell + cell / 2
        parts.append(f"<text x=\"{centre}\" y=\"{margin - 6}\" font-size=\"10\" "
                     f"text-anchor=\"middle\">{processors[index]}</text>")
        parts.append(f"<text x=\"{margin - 6}\" y=\"{centre + 3}\" font-size=\"10\" "
                     f"text-anchor=\"end\">{processors[index]}</text>")
    parts.append("</svg>")
    scale = (f"<p>Colour: {low:.2f} ns (dark, fastest) to {high:.2f} ns (light, slowest); "
             f"lower is faster. Grey: no pair (a processor with itself)"
             f"{'; white: not measured, the matrix was interrupted' if run['matrix'].get('interrupted') else ''}.</p>")
    return "".join(parts) + "\n" + scale


def run_part(run, label):
    """The run's heatmap with, beside it where the page is wide enough, how its
    hand-offs spread."""
    spread = tesselot_distribution.page_part(run, label)
    return (f"<h3>{html.escape(label)}</h3>\n"
            f"<div style=\"display: flex; flex-wrap: wrap; gap: 2em; align-items: flex-start\">\n"
            # Each no wider than its picture, whose text would else claim the row.
            f"<div style=\"max-width: {max(heatmap_width(run), NARROWEST_PART)}px\">"
            f"{heatmap_svg(run, label)}</div>\n"
            + (f"<div style=\"max-width: {tesselot_distribution.WIDTH}px\">{spread}</div>\n"
               if spread else "") + "</div>")


def page_section(runs, labels):
    matrices = [run_part(run, label) for run, label in zip(runs, labels) if has_matrix(run)]
    if not matrices:
        return None
    return "Hand-off between every pair", MEANING, "\n".join(matrices)
