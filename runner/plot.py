"""The picture of one or more runs, all in the same panels: latency against stride,
the two bandwidths, bandwidth against workers and the hand-off times, each panel
where some run has its values; then the heatmap of each run that has a matrix.
matplotlib is optional, so it is imported here only."""
import os
import sys
import textwrap

import loaded_latency
import plot_matrix
import report
import storage
import working_set

INSTALL_HINT = "sudo apt-get install python3-matplotlib"


def require_matplotlib():
    """Fails at once, before anything is measured, when the picture cannot be drawn."""
    try:
        import matplotlib
        matplotlib.use("Agg")  # a file, never a window
        import matplotlib.pyplot  # noqa: F401
    except ImportError as error:
        raise ValueError(
            f"--plot needs matplotlib, which {sys.executable} cannot import ({error}).\n"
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


def bandwidths(result):
    """{"Write": summary in GB/s, "Read": ...} of the rates measured."""
    by_key = {m["key"]: m["summary"] for m in result.get("measurements", [])}
    return {kind: report.gigabytes(by_key[f"{kind.lower()}_bandwidth"])
            for kind in ("Write", "Read")
            if by_key.get(f"{kind.lower()}_bandwidth", {}).get("count")}


def hand_offs(result):
    """{measurement name: summary in ns} of every hand-off time measured."""
    return {m["name"]: m["summary"] for m in result.get("measurements", [])
            if m["key"].startswith("hand_off") and m["summary"]["count"]}


def error_bars(summaries):
    return ([s["median"] - s["min"] for s in summaries], [s["max"] - s["median"] for s in summaries])


def run_style(index):
    return f"C{index % 10}", ("-", "--", "-.", ":")[index // 10 % 4]


def latency_panel(axes, runs, labels):
    strides_seen = set()
    for index, (run, label) in enumerate(zip(runs, labels)):
        strides, summaries = latency_series(run)
        if not strides:
            continue
        strides_seen.update(strides)
        colour, style = run_style(index)
        axes.errorbar(strides, [s["median"] for s in summaries], yerr=error_bars(summaries),
                      color=colour, linestyle=style, marker="o", capsize=4, label=label)
    axes.set_xscale("log", base=2)
    ticks = sorted(strides_seen)
    axes.set_xticks(ticks)
    axes.set_xticklabels([report.stride_text(stride) for stride in ticks])
    axes.minorticks_off()
    axes.set_xlabel("stride")
    axes.set_ylabel("latency per load (ns), median and min..max")
    axes.set_title("Strided memory latency (Quarnel)")
    axes.grid(True, which="major", alpha=0.3)
    axes.set_ylim(bottom=0)
    axes.legend(loc="best", fontsize="small")


def scaling_panel(axes, runs, labels):
    counts = set()
    for index, (run, label) in enumerate(zip(runs, labels)):
        colour, _ = run_style(index)
        for kind, style, marker in (("Write", "-", "o"), ("Read", "--", "s")):
            workers, summaries = scaling_series(run, kind.lower())
            if workers:
                counts.update(workers)
                axes.errorbar(workers, [s["median"] for s in summaries],
                              yerr=error_bars(summaries), color=colour, linestyle=style,
                              marker=marker, capsize=4, label=f"{label}, {kind}")
    axes.set_xticks(sorted(counts))
    axes.set_xlabel("workers (one per processor)")
    axes.set_ylabel("bandwidth (GB/s), median and min..max")
    axes.set_title("Memory bandwidth against workers (Torvane)")
    axes.grid(True, alpha=0.3)
    axes.set_ylim(bottom=0)
    axes.legend(loc="best", fontsize="small")


def bar_panel(axes, runs, labels, values_of, title, unit_label, value_format):
    """Bars of one value per category and run, grouped by category."""
    per_run = [values_of(run) for run in runs]
    categories = []
    for values in per_run:
        categories += [name for name in values if name not in categories]
    width = 0.8 / len(runs)
    for index, (values, label) in enumerate(zip(per_run, labels)):
        slots = [slot for slot, name in enumerate(categories) if name in values]
        if not slots:
            continue
        summaries = [values[categories[slot]] for slot in slots]
        bars = axes.bar([slot + (index - (len(runs) - 1) / 2) * width for slot in slots],
                        [s["median"] for s in summaries], width, yerr=error_bars(summaries),
                        capsize=4, color=run_style(index)[0], label=label)
        if len(runs) <= 3:
            axes.bar_label(bars, fmt=value_format, label_type="center", color="white")
    axes.set_xticks(range(len(categories)))
    axes.set_xticklabels(categories)
    axes.set_ylabel(f"{unit_label}, median and min..max")
    axes.set_title(title)
    legend_rows = (len(runs) + 1) // 2
    axes.set_ylim(0, axes.get_ylim()[1] * (1.15 + 0.1 * legend_rows))  # room for the legend
    axes.legend(loc="upper center", ncol=min(len(runs), 2), fontsize="small")


def bandwidth_panel(axes, runs, labels):
    bar_panel(axes, runs, labels, bandwidths, "Memory bandwidth (Torvane)", "bandwidth (GB/s)",
              "%.1f")


def hand_off_panel(axes, runs, labels):
    bar_panel(axes, runs, labels, hand_offs, "Core-to-core hand-offs (Pellicot)",
              "one-way hand-off (ns)", "%.0f")


def has_scaling(run):
    return bool(scaling_series(run, "write")[0] or scaling_series(run, "read")[0])


# (whether a run has the panel's values, the panel), in the order they are laid out.
PANELS = [(lambda run: bool(latency_series(run)[0]), latency_panel),
          (bandwidths, bandwidth_panel),
          (has_scaling, scaling_panel),
          (hand_offs, hand_off_panel),
          (working_set.has_curve, working_set.panel),
          (loaded_latency.has_curve, lambda axes, runs, labels: loaded_latency.curve_panel(axes, runs, labels,
                                                                                           run_style))]


def draw(runs, labels, path):
    """Every run in the same panels; a panel only where some run has its values."""
    require_matplotlib()
    import matplotlib.pyplot as pyplot

    drawers = [draw_panel for present, draw_panel in PANELS
               if any(present(run) for run in runs)]
    # A heatmap holds one run only, so each run with a matrix has its own.
    drawers += [lambda axes, _runs, _labels, run=run, label=label:
                plot_matrix.heatmap_panel(axes, run, label)
                for run, label in zip(runs, labels) if plot_matrix.has_matrix(run)]
    drawers = drawers or [bandwidth_panel]
    columns = min(len(drawers), 2)
    rows = (len(drawers) + 1) // 2
    figure, axes = pyplot.subplots(rows, columns, figsize=(7 * columns, 5 * rows),
                                   squeeze=False)
    for draw_panel, panel_axes in zip(drawers, axes.flat):
        draw_panel(panel_axes, runs, labels)
    for unused in list(axes.flat)[len(drawers):]:
        unused.set_visible(False)

    processors = sorted({run["machine"].get("processor") or "unknown processor" for run in runs})
    repeats = sorted({run["settings"]["repeat"] for run in runs})
    figure.suptitle(f"{' / '.join(processors)}, "
                    f"{report.runs_of_each(repeats[0]) if len(repeats) == 1 else 'different runs of each'}")
    notes = [line for run, label in zip(runs, labels)
             for line in textwrap.wrap(report.interruption_line(run, label) or "", 200)]
    figure.tight_layout(rect=(0, 0.01 + 0.03 * len(notes) / rows, 1, 1))
    if notes:
        figure.text(0.01, 0.01, "\n".join(notes), fontsize=8, color="tab:red",
                    verticalalignment="bottom")
    try:
        storage.replace_file(path, lambda file: figure.savefig(
            file, format=picture_format(path), dpi=110))
    finally:
        pyplot.close(figure)
