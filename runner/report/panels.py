"""What the programs' panels of the picture share: the panel record, each run's colour
and line, whiskers, and the bars-and-points panel. matplotlib draws on the axes given;
nothing here imports it."""
import statistics
from typing import Callable, NamedTuple

from results import measurements

# Room above the highest value, so that no point or whisker sits on the frame.
TOP_MARGIN = 1.15


class Panel(NamedTuple):
    """A panel of the picture: `draw(axes, runs, labels)`; a wide one takes a row. One
    not `in_page_figure` is left out of the page's picture, where the program's own
    part of the page shows it."""
    draw: Callable
    wide: bool = False
    height: float = 5  # inches
    in_page_figure: bool = True


def plain(text):
    """Text of a saved run or a label as matplotlib is to draw it, as it is: two $ in it
    would make it mathematics (and `$\\frac$` an error), so each is escaped."""
    return text.replace("$", r"\$")


def panel_where(present, draw):
    """The one panel drawn by `draw`, where some run has values (`present(run)`)."""
    return lambda runs, labels: [Panel(draw)] if any(present(run) for run in runs) else []


def run_style(index):
    return f"C{index % 10}", ("-", "--", "-.", ":")[index // 10 % 4]


def error_bars(summaries):
    return ([s.median - s.min for s in summaries], [s.max - s.median for s in summaries])


def values_of(result, keys_wanted, convert=lambda value: value):
    """{measurement name: every run's value} of the measurements whose key passes."""
    return {m.name: [convert(value) for value in measurements.measured_values(m)]
            for m in result.get("measurements", []) if keys_wanted(m.key)
            and m.summary.count}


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
    axes.set_xticklabels([plain(name) for name in categories])
    axes.margins(x=0.1)
    axes.set_ylabel(f"{unit_label}: bar the median, points each run")
    axes.set_title(title)
    legend_rows = (len(runs) + 1) // 2
    axes.set_ylim(0, highest * (TOP_MARGIN + 0.1 * legend_rows))  # room for labels and legend
    axes.legend(loc="upper center", ncol=min(len(runs), 2), fontsize="small")
