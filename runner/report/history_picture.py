"""One row over the kept runs: each run's median at its time, its min..max as a bar,
a line per host. matplotlib is optional, so it is imported here only."""
import datetime

from report.panels import plain
from report.picture import picture_format, require_matplotlib
from results import storage


def points_of(read, key):
    """{host: [(time, median, min, max)]} of the runs that have a value of the row."""
    points = {}
    for kept, run, _ in read:
        measurement = run and next((m for m in run["measurements"] if m.key == key), None)
        if not measurement or not measurement.summary.count:
            continue
        summary = measurement.summary
        moment = datetime.datetime.strptime(kept.saved, "%Y%m%dT%H%M%SZ")
        points.setdefault(kept.host, []).append(
            (moment, summary.median, summary.min, summary.max))
    return points


def draw(read, key, path):
    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    measurement = next(m for _, run, _ in read if run for m in run["measurements"] if m.key == key)
    figure = Figure(figsize=(10, 5), layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    for host, points in points_of(read, key).items():
        times, medians, lows, highs = zip(*points)
        axes.errorbar(times, medians, yerr=[[m - low for m, low in zip(medians, lows)],
                                            [high - m for m, high in zip(medians, highs)]],
                      marker="o", capsize=4, label=plain(host))
    axes.set_title(plain(f"{measurement.name} over the saved runs: median, bars min..max"))
    axes.set_ylabel(plain(f"{measurement.unit} ({measurement.better} is better)"))
    axes.set_xlabel("saved (UTC)")
    axes.legend()
    axes.tick_params(axis="x", labelrotation=30)
    storage.replace_file(path, lambda file: figure.savefig(file, format=picture_format(path), dpi=110))
