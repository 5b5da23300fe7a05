"""The picture of one or more runs, all in the same panels: latency against stride,
the two bandwidths, bandwidth against workers and the hand-off times, each panel
where some run has its values; then the heatmap of each run that has a matrix.
matplotlib is optional, so it is imported here only."""
import os
import statistics
import sys
import textwrap
from typing import Callable, NamedTuple

import loaded_latency
import plot_matrix
import report
import storage
import working_set

INSTALL_HINT = "sudo apt-get install python3-matplotlib"


def require_matplotlib(option="--plot"):
    """Fails at once, before anything is measured, when the picture cannot be drawn."""
    try:
        import matplotlib
        matplotlib.use("Agg")  # a file, never a window
        import matplotlib.pyplot  # noqa: F401
    except ImportError as error:
        raise ValueError(
            f"{option} needs matplotlib, which {sys.executable} cannot import ({error}).\n"
            f"  On Debian: {INSTALL_HINT}, then run this tool with /usr/bin/python3;\n"
            f"  elsewhere: python3 -m pip install matplotlib") from None


def picture_format(path):
    """The format matplotlib writes for this file name; raises ValueError when it
    writes none, since it would otherwise pick one and even a name of its own."""
    from matplotlib.figure import Figure

    supported = Figure().canvas.get_supported_filetypes()
    extension = os.path.splitext(path)[1][1:].lower()
    if extension not in supported:
        endings = ", ".join(f".{name}" for name in sorted(supported))
        raise ValueError(f"--plot {path}: matplotlib writes no picture of this name; "
                         f"end it with one of {endings}")
    return extension


def latency_series(result):
    points = [(m["stride_bytes"], m["summary"]) for m in result.get("measurements", [])
              if "stride_bytes" in m and m["summary"]["count"]]
    points.sort()
    return ([stride for stride, _ in points], [summary for _, summary in points])


def scaling_series(result, kind):
    points = [(m["workers"], m["summary"]) for m in result.get("measurements", [])
              if m["key"].startswith(f"scaling_{kind}_") and m["summary"]["count"]]
    points.sort()
    return ([workers for workers, _ in points],
            [report.gigabytes(summary) for _, summary in points])


def values_of(result, keys_wanted, convert=lambda value: value):
    """{measurement name: every run's value} of the measurements whose key passes."""
    return {m["name"]: [convert(value) for value in report.measured_values(m)]
            for m in result.get("measurements", []) if keys_wanted(m["key"])
            and m["summary"]["count"]}


def bandwidth_values(result):
    """{"Write bandwidth": [GB/s of each run], ...}."""
    return values_of(result, lambda key: key in ("write_bandwidth", "read_bandwidth"),
                     lambda value: value * report.MIB_PER_S_TO_GB_PER_S)


def hand_off_values(result):
    return values_of(result, lambda key: key.startswith("hand_off"))


def error_bars(summaries):
    return ([s["median"] - s["min"] for s in summaries], [s["max"] - s["median"] for s in summaries])


def run_style(index):
    return f"C{index % 10}", ("-", "--", "-.", ":")[index // 10 % 4]


# Room above the highest value, so that no point or whisker sits on the frame.
TOP_MARGIN = 1.15


def latency_panel(axes, runs, labels):
    strides_seen, highest = set(), 0
    for index, (run, label) in enumerate(zip(runs, labels)):
        strides, summaries = latency_series(run)
        if not strides:
            continue
        strides_seen.update(strides)
        highest = max([highest] + [s["max"] for s in summaries])
        colour, style = run_style(index)
        axes.errorbar(strides, [s["median"] for s in summaries], yerr=error_bars(summaries),
                      color=colour, linestyle=style, marker="o", capsize=4, label=label)
    axes.set_xscale("log", base=2)
    ticks = sorted(strides_seen)
    axes.set_xticks(ticks)
    axes.set_xticklabels([report.stride_text(stride) for stride in ticks])
    axes.minorticks_off()
    axes.margins(x=0.05)
    axes.set_xlabel("stride")
    axes.set_ylabel("latency per load (ns), median and min..max: lower is better")
    axes.set_title("Strided memory latency (Quarnel)")
    axes.grid(True, which="major", alpha=0.3)
    axes.set_ylim(0, highest * TOP_MARGIN)
    axes.legend(loc="best", fontsize="small")


def scaling_panel(axes, runs, labels):
    counts, highest = set(), 0
    for index, (run, label) in enumerate(zip(runs, labels)):
        colour, _ = run_style(index)
        for kind, style, marker in (("Write", "-", "o"), ("Read", "--", "s")):
            workers, summaries = scaling_series(run, kind.lower())
            if workers:
                counts.update(workers)
                highest = max([highest] + [s["max"] for s in summaries])
                axes.errorbar(workers, [s["median"] for s in summaries],
                              yerr=error_bars(summaries), color=colour, linestyle=style,
                              marker=marker, capsize=4, label=f"{label}, {kind}")
    axes.set_xticks(sorted(counts))
    axes.margins(x=0.05)
    axes.set_xlabel("workers (one per processor)")
    axes.set_ylabel("bandwidth (GB/s), median and min..max: higher is better")
    axes.set_title("Memory bandwidth against workers (Torvane)")
    axes.grid(True, alpha=0.3)
    axes.set_ylim(0, highest * TOP_MARGIN)
    axes.legend(loc="best", fontsize="small")


def points_panel(axes, runs, labels, values_of_run, title, unit_label, value_format):
    """Per category a bar to each run's median, with every run's value as a point on
    it, so that two modes show as two clusters; the median's label above them all."""
    per_run = [values_of_run(run) for run in runs]
    categories = []
    for values in per_run:
        categories += [name for name in values if name not in categories]
    width = 0.8 / len(runs)
    highest = max(max(values) for run_values in per_run for values in run_values.values())
    for index, (run_values, label) in enumerate(zip(per_run, labels)):
        slots = [slot for slot, name in enumerate(categories) if name in run_values]
        if not slots:
            continue
        colour = run_style(index)[0]
        for slot in slots:
            values = run_values[categories[slot]]
            centre = slot + (index - (len(runs) - 1) / 2) * width
            median = statistics.median(values)
            axes.bar(centre, median, width * 0.9, color=colour, alpha=0.45,
                     label=label if slot == slots[0] else None)
            axes.plot([centre] * len(values), values, linestyle="none", marker="o",
                      markersize=5, color=colour, markeredgecolor="black", markeredgewidth=0.5)
            axes.annotate(value_format % median, (centre, max(values)),
                          xytext=(0, 4), textcoords="offset points", ha="center",
                          va="bottom", fontsize="small")
    axes.set_xticks(range(len(categories)))
    axes.set_xticklabels(categories)
    axes.margins(x=0.1)
    axes.set_ylabel(f"{unit_label}: bar the median, points each run")
    axes.set_title(title)
    legend_rows = (len(runs) + 1) // 2
    axes.set_ylim(0, highest * (TOP_MARGIN + 0.1 * legend_rows))  # room for labels and legend
    axes.legend(loc="upper center", ncol=min(len(runs), 2), fontsize="small")


def bandwidth_panel(axes, runs, labels):
    points_panel(axes, runs, labels, bandwidth_values, "Memory bandwidth (Torvane)",
                 "bandwidth (GB/s), higher is better", "%.1f")


def hand_off_panel(axes, runs, labels):
    points_panel(axes, runs, labels, hand_off_values, "Core-to-core hand-offs (Pellicot)",
                 "one-way hand-off (ns), lower is better", "%.0f")


def has_scaling(run):
    return bool(scaling_series(run, "write")[0] or scaling_series(run, "read")[0])


class Panel(NamedTuple):
    """A panel of the picture: `draw(axes, runs, labels)`; a wide one takes a row."""
    draw: Callable
    wide: bool = False
    height: float = 5  # inches


# (whether a run has the panel's values, the panel), in the order they are laid out.
PANELS = [(lambda run: bool(latency_series(run)[0]), Panel(latency_panel)),
          (bandwidth_values, Panel(bandwidth_panel)),
          (has_scaling, Panel(scaling_panel)),
          (hand_off_values, Panel(hand_off_panel)),
          (working_set.has_curve, Panel(working_set.panel)),
          (loaded_latency.has_curve, Panel(lambda axes, runs, labels:
                                           loaded_latency.curve_panel(axes, runs, labels, run_style)))]


def panels_of(runs, labels, with_heatmaps=True):
    """The panels some run has values for, then a heatmap of each run with a matrix,
    which holds one run only."""
    panels = [panel for present, panel in PANELS if any(present(run) for run in runs)]
    if not with_heatmaps:
        return panels
    panels += [Panel(lambda axes, _runs, _labels, run=run, label=label:
                     plot_matrix.heatmap_panel(axes, run, label), wide=True, height=8)
               for run, label in zip(runs, labels) if plot_matrix.has_matrix(run)]
    return panels


def grid_places(panels, columns=2):
    """(row, first column, last column + 1) of each panel: narrow ones side by side,
    a wide one or the last of an odd run of narrow ones across the whole row."""
    places, row, column = [], 0, 0
    for index, panel in enumerate(panels):
        following_is_narrow = index + 1 < len(panels) and not panels[index + 1].wide
        if panel.wide or (column == 0 and not following_is_narrow):
            if column:
                row, column = row + 1, 0
            places.append((row, 0, columns))
            row += 1
        else:
            places.append((row, column, column + 1))
            column += 1
            if column == columns:
                row, column = row + 1, 0
    return places


def title_of(runs, labels):
    """The host, date and label of each run, and the processor and repeat count."""
    processors = sorted({run["machine"].get("processor") or "unknown processor" for run in runs})
    repeats = sorted({run["settings"]["repeat"] for run in runs})
    runs_text = report.runs_of_each(repeats[0]) if len(repeats) == 1 else "different runs of each"
    lines = [f"{' / '.join(processors)}, {runs_text}"]
    for run, label in zip(runs, labels):
        host = run["machine"].get("hostname")
        host = host if isinstance(host, str) and host else "unknown host"
        lines.append(f"{label}: {host}, {run['started'][:10]}")
    return "\n".join(lines)


def build_figure(runs, labels, with_heatmaps=True):
    """The picture as a matplotlib figure, drawn but not saved; the page draws its
    heatmaps itself."""
    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    panels = panels_of(runs, labels, with_heatmaps)
    places = grid_places(panels)
    rows = places[-1][0] + 1 if places else 1
    heights = [max([panel.height for panel, place in zip(panels, places) if place[0] == row]
                   or [Panel(None).height]) for row in range(rows)]
    notes = [line for run, label in zip(runs, labels)
             for line in textwrap.wrap(report.interruption_line(run, label) or "", 160)]
    figure = Figure(figsize=(14, sum(heights) + 0.35 * (len(runs) + 1) + 0.2 * len(notes)),
                    layout="constrained")
    FigureCanvasAgg(figure)
    figure.suptitle(title_of(runs, labels))
    if notes:
        figure.supxlabel("\n".join(notes), fontsize=8, color="tab:red", x=0.01, ha="left")
    grid = figure.add_gridspec(rows, 2, height_ratios=heights)
    for panel, (row, first, last) in zip(panels, places):
        panel.draw(figure.add_subplot(grid[row, first:last]), runs, labels)
    if not panels:
        empty = figure.add_subplot(grid[0, :])
        empty.set_axis_off()
        empty.text(0.5, 0.5, "No measurement has a value to draw.", ha="center", va="center")
    return figure


def draw(runs, labels, path):
    """Every run in the same panels; a panel only where some run has its values."""
    figure = build_figure(runs, labels)
    storage.replace_file(path, lambda file: figure.savefig(
        file, format=picture_format(path), dpi=110))
