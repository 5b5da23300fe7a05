"""Cascane's panel of the picture: latency against working-set size, a line per curve
of every saved run (huge pages dashed), with marks at each machine's cache sizes."""

CACHE_LABELS = {"l1d": "L1d", "l2": "L2", "l3": "L3"}


def has_curve(run):
    return bool(run.get("working_set", {}).get("runs"))


def sizes_axis(axes, smallest, largest):
    """A log-2 axis of working-set sizes, a tick at every fourfold, over a log value axis."""
    axes.set_xscale("log", base=2)
    if smallest:
        ticks = [1 << power for power in range(smallest.bit_length() - 1, largest.bit_length() + 1, 2)]
        axes.set_xticks(ticks)
        axes.set_xticklabels([size_text(tick) for tick in ticks], rotation=45, fontsize="small")
    axes.minorticks_off()
    axes.set_yscale("log")


def size_mark(axes, size, text, colour):
    """A dotted line at `size` on a sizes_axis, named along it at the top."""
    axes.axvline(size, color=colour, linestyle=":", linewidth=1)
    axes.annotate(text, (size, 1), xycoords=("data", "axes fraction"), rotation=90, fontsize="x-small",
                  verticalalignment="top", horizontalalignment="right")


def size_text(size):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale:
            value = size / scale
            return f"{value:.0f} {unit}" if value == int(value) else f"{value:.1f} {unit}"
    return f"{size} B"


def panel(axes, runs, labels):
    """Latency against working-set size, one line per run of every saved run, and
    marks at the cache sizes of each machine."""
    smallest, largest = None, None
    marked = set()
    for index, (run, label) in enumerate(zip(runs, labels)):
        section = run.get("working_set")
        if not section or not section["runs"]:
            continue
        colour = f"C{index % 10}"
        curves = [(points, "small" if section["pages"] == "both" else section["pages"], "-")
                  for points in section["runs"]]
        curves += [(points, "huge", "--") for points in section.get("huge_runs", [])]
        labelled = set()
        for points, pages, style in curves:
            sizes = [point["bytes"] for point in points]
            smallest = min(sizes[0], smallest or sizes[0])
            largest = max(sizes[-1], largest or sizes[-1])
            axes.plot(sizes, [point["ns"] for point in points], color=colour, marker=".", linewidth=1,
                      linestyle=style, alpha=0.8,
                      label=f"{label} ({pages} pages)" if pages not in labelled else None)
            labelled.add(pages)
        for level, size in section["cache_bytes"].items():
            if (level, size) not in marked:
                marked.add((level, size))
                size_mark(axes, size, f"{CACHE_LABELS[level]} {size_text(size)}", colour)
    sizes_axis(axes, smallest, largest)
    axes.set_xlabel("working set")
    axes.set_ylabel("latency per load (ns): lower is better")
    axes.set_title("Load latency by working-set size (Cascane)")
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(loc="lower right", fontsize="small")
