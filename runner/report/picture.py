"""The picture of one or more runs, all in the same panels: each program's panels
where some run has their values, in the order of the programs pictured, two a row and a
wide one across. matplotlib is optional, so it is imported here only."""
import atexit
import os
import shutil
import sys
import tempfile
import textwrap

from report.panels import Panel, plain
from report.table import interruption_line
from report.text import runs_of_each_setting
from results import storage

INSTALL_HINT = "sudo apt-get install python3-matplotlib"


def require_matplotlib(option="--plot"):
    """Fails at once, before anything is measured, when the picture cannot be drawn."""
    give_matplotlib_a_folder()
    try:
        import matplotlib
        matplotlib.use("Agg")  # a file, never a window
        import matplotlib.pyplot  # noqa: F401
    except ImportError as error:
        raise ValueError(
            f"{option} needs matplotlib, which {sys.executable} cannot import ({error}).\n"
            f"  On Debian: {INSTALL_HINT}, then run this tool with /usr/bin/python3;\n"
            f"  elsewhere: python3 -m pip install matplotlib") from None
    except RuntimeError as error:  # what matplotlib's start raises on a machine it cannot use
        raise ValueError(f"{option} needs matplotlib, which could not start here: {error}") from None


def give_matplotlib_a_folder():
    """matplotlib keeps its settings and font cache under the home folder, and cannot
    start at all where there is none (HOME unset, for a user without one): it gets a
    folder of its own for this run then, removed at the end."""
    if "MPLCONFIGDIR" in os.environ or os.path.expanduser("~") != "~":
        return
    folder = tempfile.mkdtemp(prefix="suite_measure-matplotlib-")
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    os.environ["MPLCONFIGDIR"] = folder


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


def panels_of(runs, labels, pictured, for_page=False):
    """The panels of the programs `pictured` (their records, in the picture's order)
    that some run has values for; for the page, those its figure holds."""
    panels = [panel for program in pictured for panel in program.panels(runs, labels)]
    return [panel for panel in panels if panel.in_page_figure or not for_page]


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
    repeats = sorted({runs_of_each_setting(run["settings"]) for run in runs})
    runs_text = repeats[0] if len(repeats) == 1 else "different runs of each"
    lines = [f"{plain(' / '.join(processors))}, {runs_text}"]
    for run, label in zip(runs, labels):
        host = run["machine"].get("hostname")
        host = plain(host) if isinstance(host, str) and host else "unknown host"
        lines.append(f"{label}: {host}, {plain(run['started'][:10])}")
    return "\n".join(lines)


def build_figure(runs, labels, pictured, for_page=False):
    """The picture as a matplotlib figure, drawn but not saved; for the page, without
    the panels it shows in a part of its own."""
    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    notes = [plain(line) for run, label in zip(runs, labels)
             for line in textwrap.wrap(interruption_line(run, label) or "", 160)]
    labels = [plain(label) for label in labels]
    panels = panels_of(runs, labels, pictured, for_page)
    places = grid_places(panels)
    rows = places[-1][0] + 1 if places else 1
    heights = [max([panel.height for panel, place in zip(panels, places) if place[0] == row]
                   or [Panel(None).height]) for row in range(rows)]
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


def draw(runs, labels, path, pictured):
    """Every run in the same panels; a panel only where some run has its values."""
    figure = build_figure(runs, labels, pictured)
    storage.replace_file(path, lambda file: figure.savefig(
        file, format=picture_format(path), dpi=110))
