"""The report page: one HTML file that carries everything it shows, the checks of the
configuration first, then the key figures, the table with its verdicts and marks, the
programs' own tables, every picture as inline SVG, the notes, and the machine and
settings, so that it opens from a USB stick on an offline machine. It fetches nothing: no
font, script or style, which its content security policy also forbids."""
import html
import io

from report import check_report, compare, grouped_notes, key_figures, outliers, peak, picture, stability
from report.table import closing_line, machine_lines, table_rows
from report.text import runs_of_each_setting
from results import measurements, paths, storage, verdicts

STYLE = """
body { font-family: sans-serif; margin: 2em auto; max-width: 80em; color: #222; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { padding: 0.2em 0.8em; text-align: left; border-bottom: 1px solid #ddd; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
.alarm { color: #b00; font-weight: bold; }
.meaning { background: #f4f6f8; border-left: 4px solid #8aa; padding: 0.5em 1em; }
pre { background: #f8f8f8; padding: 0.5em; overflow-x: auto; }
svg { max-width: 100%; height: auto; }
.level { color: #fff; font-weight: bold; padding: 0.1em 0.5em; border-radius: 0.3em; }
table.verdicts td { vertical-align: top; }
table.grid td.level-l1 { background: #e8f1fb; }
table.grid td.level-l2 { background: #e9f6ec; }
table.grid td.level-l3 { background: #fdf4e3; }
table.grid td.level-memory { background: #f6e9f3; }
"""

MEANINGS = {
    "machine": "The machine and the settings the figures belong to: figures of another "
               "processor, memory or kernel are not comparable one for one.",
    "table": "Each row is the median of its runs, with the smallest and largest. Bandwidth: "
             "higher is better. Hand-off and latency: lower is better. A row marked "
             f"{measurements.UNSTABLE} spread more than {measurements.UNSTABLE_SPREAD} times between its "
             "runs: read it as a range, and see the note for the likely cause.",
    "comparison": "Each later run against the first. A change is better or worse only where "
                  "the verdict says so; a verdict with a p-value is a rank test corrected "
                  f"by {verdicts.CORRECTION}'s method for all the rows compared.",
    "key": "The figures a reader looks at first, each the median of its runs; the table "
           "below has every row.",
    "notes": "What the tool noticed while measuring, and what each program says of its rows.",
    "pictures": "The bars are medians, the points every run's value: points far apart are "
                "runs that disagree.",
}


def check_page(path, option="--html"):
    """Raises ValueError before anything is measured where the page cannot be written."""
    picture.require_matplotlib(option)
    if not path.lower().endswith((".html", ".htm")):
        raise ValueError(f"{option} {path}: name a page ending in .html")
    paths.check_destination(path, option)


def section(title, meaning, body):
    return (f"<section><h2>{html.escape(title)}</h2>\n"
            f"<p class=\"meaning\">{html.escape(meaning)}</p>\n{body}</section>\n")


def machine_section(runs, labels, programs):
    parts = []
    for run, label in zip(runs, labels):
        lines = machines_lines(run, programs)
        parts.append(f"<h3>{html.escape(label)}</h3>\n<pre>{html.escape(chr(10).join(lines))}</pre>")
    differing = compare.machine_differences(runs, labels) if len(runs) > 1 else []
    if differing:
        parts.append(f"<h3>What differs</h3>\n<pre>{html.escape(chr(10).join(differing))}</pre>")
    return section("Machine and settings", MEANINGS["machine"], "\n".join(parts))


def machines_lines(run, programs):
    settings = run["settings"]
    described = [text for program in programs
                 if (text := program.settings_text(settings)) is not None]
    lines = machine_lines(run["machine"])
    host = run["machine"].get("hostname")
    if isinstance(host, str):
        lines.insert(0, f"Host:            {host}")
    lines.append(f"Measured:        {run['started']}, {runs_of_each_setting(settings)}"
                 + "".join(f", {text}" for text in described))
    return lines


def cells(values, header=False, numbers=()):
    tag = "th" if header else "td"
    number = ' class="number"'
    return "<tr>" + "".join(
        f"<{tag}{number if index in numbers else ''}>{html.escape(str(value))}</{tag}>"
        for index, value in enumerate(values)) + "</tr>"


def run_table(run):
    rows = [cells(["Measurement", "Unit", "median", "min", "max", ""], header=True)]
    for row in table_rows(run):
        values = [row.not_measured, "", "", ""] if row.not_measured is not None else [*row.numbers, row.alarm]
        rows.append(cells([row.name, row.unit, *values], numbers={2, 3, 4}))
    return "<table class=\"results\">\n" + "\n".join(rows) + "\n</table>\n"


def run_notes(run, programs):
    """The lines the console prints under its table, but for those of a program that
    has a table of its own on the page."""
    return [*(line for program in programs if not program.table_section([run], [""])
              for line in program.table_lines(run) if line),
            *(f"Note: {note}" for note in grouped_notes.shown_notes(run)),
            *peak.peak_lines(run, programs), *stability.closing_note(run), closing_line(run).strip()]


def notes_section(runs, labels, programs):
    parts = []
    for run, label in zip(runs, labels):
        notes = run_notes(run, programs)
        parts.append((f"<h3>{html.escape(label)}</h3>\n" if len(runs) > 1 else "")
                     + "".join(f"<p>{html.escape(note)}</p>\n" for note in notes))
    return section("Notes", MEANINGS["notes"], "".join(parts))


def verdicts_section(runs, labels):
    """The checks of the last run shown, and where there are several runs, which
    verdicts differ from the first's."""
    body = ""
    if len(runs) > 1:
        body += (f"<h3>What changed against {html.escape(labels[0])}</h3>\n"
                 + check_report.changes_html(runs, labels)
                 + f"<h3>{html.escape(labels[-1])}</h3>\n")
    body += check_report.verdicts_html(runs[-1]["verdicts"])
    return section("Checks of the configuration", check_report.MEANING, body)


def comparison_table(comparison, labels):
    runs, blocks, given = comparison.runs, comparison.blocks, comparison.verdicts
    header = ["Measurement", "Unit", labels[0]]
    for label in labels[1:]:
        header += [label, f"change against {labels[0]}"]
    rows = [cells(header, header=True)]
    for block in blocks:
        row = [block["name"], compare.unit_text(block)]
        for index, cell, verdict in block["runs"]:
            row += [cell] + ([compare.change_text(verdict)] if index else [])
        rows.append(cells(row))
    notes = [note for note in [verdicts.weaker_reading_note(given)] if note]
    notes += verdicts.reading_notes(given)
    notes += outliers.outlier_notes(runs, labels)
    return ("<table class=\"results\">\n" + "\n".join(rows) + "\n</table>\n"
            + "".join(f"<p>{html.escape(note)}</p>\n" for note in notes))


def figure_svg(figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="svg")
    text = buffer.getvalue().decode("utf-8")
    return text[text.index("<svg"):]  # the element only, without its XML prologue


def page(runs, labels, programs, pictured, comparison):
    """The page's HTML text, with the parts of `programs` (the records of the suite's
    programs) and the pictures of `pictured` (the same, in the picture's order); the
    table of several runs is their `comparison` (None for one run)."""
    figure = picture.build_figure(runs, labels, pictured, for_page=True)
    title = "Memory and interconnect measurements: " + ", ".join(labels)
    body = [f"<h1>{html.escape(title)}</h1>", verdicts_section(runs, labels)]
    if figures := key_figures.key_figures_html(runs, labels, programs):
        body.append(section("Key figures", MEANINGS["key"], figures))
    if len(runs) == 1:
        body.append(section("Results", MEANINGS["table"], run_table(runs[0])))
    else:
        body.append(section("Results", MEANINGS["table"] + " " + MEANINGS["comparison"],
                            comparison_table(comparison, labels)))
    for program in programs:
        if own := program.table_section(runs, labels):
            body.append(section(*own))
    notes = [program.picture_note for program in pictured if program.picture_note]
    body.append(section("Pictures", " ".join(notes + [MEANINGS["pictures"]]), figure_svg(figure)))
    for program in programs:
        if own := program.page_section(runs, labels):
            body.append(section(*own))
    if len(runs) == 1:
        body.append(notes_section(runs, labels, programs))
    body.append(machine_section(runs, labels, programs))
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'; img-src data:\">\n"
            f"<title>{html.escape(title)}</title>\n<style>{STYLE}</style>\n</head>\n<body>\n"
            + "\n".join(body) + "\n</body>\n</html>\n")


def write_page(runs, labels, path, programs, pictured, comparison):
    text = page(runs, labels, programs, pictured, comparison)
    storage.replace_file(path, lambda file: file.write(text.encode("utf-8")))
