"""The picture of a run: latency against stride, and the two bandwidths, beside an
earlier run's when there is one. matplotlib is optional, so it is imported here only."""
import os
import sys
import textwrap

import report
import storage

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


def bandwidths(result):
    by_key = {m["key"]: m["summary"] for m in result.get("measurements", [])}
    return [by_key.get(f"{kind}_bandwidth") for kind in ("write", "read")]


def run_label(result, fallback):
    return f"{fallback}, {result.get('started', 'unknown time')}"


def draw(result, earlier, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    runs = [(result, "this run", "tab:blue", "-")]
    if earlier is not None:
        runs.append((earlier, "earlier run", "tab:orange", "--"))

    figure, (latency_axes, bandwidth_axes) = pyplot.subplots(
        1, 2, figsize=(12, 5), gridspec_kw={"width_ratios": [2, 1]})
    strides_seen = set()
    for run, name, colour, style in runs:
        strides, summaries = latency_series(run)
        if not strides:
            continue
        strides_seen.update(strides)
        medians = [s["median"] for s in summaries]
        below = [s["median"] - s["min"] for s in summaries]
        above = [s["max"] - s["median"] for s in summaries]
        latency_axes.errorbar(strides, medians, yerr=[below, above], color=colour,
                              linestyle=style, marker="o", capsize=4,
                              label=run_label(run, name))
    latency_axes.set_xscale("log", base=2)
    if strides_seen:
        ticks = sorted(strides_seen)
        latency_axes.set_xticks(ticks)
        latency_axes.set_xticklabels([report.stride_text(stride) for stride in ticks])
        latency_axes.minorticks_off()
    latency_axes.set_xlabel("stride")
    latency_axes.set_ylabel("latency per load (ns), median and min..max")
    latency_axes.set_title("Strided memory latency (Quarnel)")
    latency_axes.grid(True, which="major", alpha=0.3)
    latency_axes.set_ylim(bottom=0)
    if strides_seen:
        latency_axes.legend(loc="best")

    width = 0.8 / len(runs)
    for index, (run, name, colour, _) in enumerate(runs):
        positions, heights, errors = [], [], [[], []]
        for slot, summary in enumerate(bandwidths(run)):
            if not summary or not summary["count"]:
                continue
            gigabytes = report.gigabytes(summary)
            positions.append(slot + (index - (len(runs) - 1) / 2) * width)
            heights.append(gigabytes["median"])
            errors[0].append(gigabytes["median"] - gigabytes["min"])
            errors[1].append(gigabytes["max"] - gigabytes["median"])
        if positions:
            bars = bandwidth_axes.bar(positions, heights, width, yerr=errors, capsize=4,
                                      color=colour, label=name)
            bandwidth_axes.bar_label(bars, fmt="%.1f", label_type="center", color="white")
    bandwidth_axes.set_xticks([0, 1])
    bandwidth_axes.set_xticklabels(["Write", "Read"])
    bandwidth_axes.set_ylabel("bandwidth (GB/s), median and min..max")
    bandwidth_axes.set_title("Memory bandwidth (Torvane)")
    bandwidth_axes.set_ylim(0, bandwidth_axes.get_ylim()[1] * 1.25)  # room for the legend
    bandwidth_axes.legend(loc="upper center", ncol=len(runs))

    processor = result["machine"].get("processor") or "unknown processor"
    figure.suptitle(f"{processor}, {report.runs_of_each(result['settings']['repeat'])}")
    notes = [line for run, name, _, _ in runs
             for line in textwrap.wrap(report.interruption_line(run, name.capitalize()) or "", 200)]
    figure.tight_layout(rect=(0, 0.01 + 0.03 * len(notes), 1, 1))
    if notes:
        figure.text(0.01, 0.01, "\n".join(notes), fontsize=8, color="tab:red",
                    verticalalignment="bottom")
    try:
        storage.replace_file(path, lambda file: figure.savefig(
            file, format=picture_format(path), dpi=110))
    finally:
        pyplot.close(figure)
