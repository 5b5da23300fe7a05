"""The heatmap of a run's hand-off matrix: processors on both axes in the programs'
numbering, each pair's median in both of its cells, and lines where one L3 group
ends and the next begins, so that groups show as blocks."""
import math

import matrix

# Enough tick labels to find a processor, few enough to read at 256 processors.
MOST_TICKS = 16
# Up to this many processors each cell holds its value, still legible in a panel.
MOST_VALUES_SHOWN = 24


def has_matrix(run):
    return bool(run.get("matrix", {}).get("pairs"))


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
    boundaries = l3_boundaries(processors, matrix.processor_l3_groups(pairs))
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
