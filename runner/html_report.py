"""The report page: one HTML file that carries everything it shows, the machine and
settings, the table with its verdicts and marks, and every picture as inline SVG,
so that it opens from a USB stick on an offline machine. It fetches nothing: no
font, script or style, which its content security policy also forbids."""
import html
import io

import compare
import paths
import plot
import plot_matrix
import report
import stability
import storage
import verdicts

STYLE = """
body { font-family: sans-serif; margin: 2em auto; max-width: 80em; color: #222; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { padding: 0.2em 0.8em; text-align: left; border-bottom: 1px solid #ddd; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
.alarm { color: #b00; font-weight: bold; }
.meaning { background: #f4f6f8; border-left: 4px solid #8aa; padding: 0.5em 1em; }
pre { background: #f8f8f8; padding: 0.5em; overflow-x: auto; }
svg { max-width: 100%; height: auto; }
"""

MEANINGS = {
    "machine": "The machine and the settings the figures belong to: figures of another "
               "processor, memory or kernel are not comparable one for one.",
    "table": "Each row is the median of its runs, with the smallest and largest. Bandwidth: "
             "higher is better. Hand-off and latency: lower is better. A row marked "
             f"{report.UNSTABLE} spread more than {report.UNSTABLE_SPREAD} times between its "
             "runs: read it as a range, and see the note for the likely cause.",
    "comparison": "Each later run against the first. A change is better or worse only where "
                  "the verdict says so; a verdict with a p-value is a rank test corrected "
                  f"by {verdicts.CORRECTION}'s method for all the rows compared.",
    "pictures": "Latency against stride rises as the walk leaves each cache and falls "
                "again at the widest strides, whose few distinct lines fit in the caches. "
                "The bars are medians, the points every run's value: points far apart are "
                "runs that disagree.",
    "heatmap": "Each cell is the median one-way hand-off time between two logical "
               "processors; lower is faster. Blocks along the diagonal are L3 groups, whose "
               "members share a cache; the cells between blocks cross groups or packages. "
               "Point at a cell for its pair and values.",
}


def check_page(path, option="--html"):
    """Raises ValueError before anything is measured where the page cannot be written."""
    plot.require_matplotlib(option)
    if not path.lower().endswith((".html", ".htm")):
        raise ValueError(f"{option} {path}: name a page ending in .html")
    paths.check_destination(path, option)


def section(title, meaning, body):
    return (f"<section><h2>{html.escape(title)}</h2>\n"
            f"<p class=\"meaning\">{html.escape(meaning)}</p>\n{body}</section>\n")


def machine_section(runs, labels):
    parts = []
    for run, label in zip(runs, labels):
        lines = machines_lines(run)
        parts.append(f"<h3>{html.escape(label)}</h3>\n<pre>{html.escape(chr(10).join(lines))}</pre>")
    differing = compare.machine_differences(runs, labels) if len(runs) > 1 else []
    if differing:
        parts.append(f"<h3>What differs</h3>\n<pre>{html.escape(chr(10).join(differing))}</pre>")
    return section("Machine and settings", MEANINGS["machine"], "\n".join(parts))


def machines_lines(run):
    settings = run["settings"]
    strides = ", ".join(report.stride_text(stride["bytes"]) for stride in settings.get("strides", []))
    lines = report.machine_lines(run["machine"])
    host = run["machine"].get("hostname")
    if isinstance(host, str):
        lines.insert(0, f"Host:            {host}")
    lines.append(f"Measured:        {run['started']}, {report.runs_of_each(settings['repeat'])}"
                 + (f", strides {strides}" if strides else ""))
    return lines


def cells(values, header=False, numbers=()):
    tag = "th" if header else "td"
    number = ' class="number"'
    return "<tr>" + "".join(
        f"<{tag}{number if index in numbers else ''}>{html.escape(str(value))}</{tag}>"
        for index, value in enumerate(values)) + "</tr>"


def run_table(run):
    rows = [cells(["Measurement", "Unit", "median", "min", "max", ""], header=True)]
    for measurement in run["measurements"]:
        summary, unit = measurement["summary"], measurement["unit"]
        if measurement["status"] == report.NOT_MEASURED:
            values = ["not measured on this topology", "", "", ""]
        else:
            values = [*report.row_numbers(summary, unit), report.alarm(measurement).lstrip("<< ")]
        rows.append(cells([measurement["name"], unit, *values], numbers={2, 3, 4}))
    notes = [*(f"Note: {warning}" for warning in run.get("warnings", [])),
             *stability.closing_note(run), report.closing_line(run).strip()]
    return ("<table class=\"results\">\n" + "\n".join(rows) + "\n</table>\n"
            + "".join(f"<p>{html.escape(note)}</p>\n" for note in notes))


def comparison_table(runs, labels):
    blocks = compare.comparison_blocks(runs)
    given = [verdict for block in blocks for _, _, verdict in block["runs"] if verdict]
    verdicts.correct(given)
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
    return ("<table class=\"results\">\n" + "\n".join(rows) + "\n</table>\n"
            + "".join(f"<p>{html.escape(note)}</p>\n" for note in notes))


def figure_svg(figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="svg")
    text = buffer.getvalue().decode("utf-8")
    return text[text.index("<svg"):]  # the element only, without its XML prologue


def heatmap_svg(run, label, cell=18):
    """The matrix as SVG of its own: a square per pair whose title shows on hover."""
    import matplotlib

    pairs = run["matrix"]["pairs"]
    processors, grid = plot_matrix.grid_of(pairs)
    by_positions = {}
    position = {processor: index for index, processor in enumerate(processors)}
    for pair in pairs:
        by_positions[position[pair["first"]], position[pair["second"]]] = pair
    medians = [pair["median_ns"] for pair in pairs]
    low, high = min(medians), max(medians)
    colours = matplotlib.colormaps["viridis"]
    size, margin = cell * len(processors), 40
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
            pair = by_positions[min(row, column), max(row, column)]
            share = 0.0 if high == low else (pair["median_ns"] - low) / (high - low)
            red, green, blue, _ = colours(share)
            fill = f"#{int(red * 255):02x}{int(green * 255):02x}{int(blue * 255):02x}"
            parts.append(
                f"<rect class=\"pair\" x=\"{x}\" y=\"{y}\" width=\"{cell}\" height=\"{cell}\" "
                f"fill=\"{fill}\"><title>processors {pair['first']} and {pair['second']} "
                f"(L3 groups {pair['first_l3_group']} and {pair['second_l3_group']}): median "
                f"{pair['median_ns']:.2f} ns, least {pair['minimum_ns']:.2f} ns"
                f"{'' if pair['pinned'] else ', not pinned'}</title></rect>")
    step = max(1, -(-len(processors) // plot_matrix.MOST_TICKS))
    for index in range(0, len(processors), step):
        centre = margin + index * cell + cell / 2
        parts.append(f"<text x=\"{centre}\" y=\"{margin - 6}\" font-size=\"10\" "
                     f"text-anchor=\"middle\">{processors[index]}</text>")
        parts.append(f"<text x=\"{margin - 6}\" y=\"{centre + 3}\" font-size=\"10\" "
                     f"text-anchor=\"end\">{processors[index]}</text>")
    parts.append("</svg>")
    scale = (f"<p>Colour: {low:.2f} ns (dark, fastest) to {high:.2f} ns (light, slowest); "
             f"lower is faster. Grey: no pair (a processor with itself).</p>")
    return f"<h3>{html.escape(label)}</h3>\n" + "".join(parts) + "\n" + scale


def page(runs, labels):
    """The page's HTML text."""
    figure = plot.build_figure(runs, labels, with_heatmaps=False)
    title = "Memory and interconnect measurements: " + ", ".join(labels)
    body = [f"<h1>{html.escape(title)}</h1>", machine_section(runs, labels)]
    if len(runs) == 1:
        body.append(section("Results", MEANINGS["table"], run_table(runs[0])))
    else:
        body.append(section("Results", MEANINGS["table"] + " " + MEANINGS["comparison"],
                            comparison_table(runs, labels)))
    body.append(section("Pictures", MEANINGS["pictures"], figure_svg(figure)))
    matrices = [heatmap_svg(run, label) for run, label in zip(runs, labels)
                if plot_matrix.has_matrix(run)]
    if matrices:
        body.append(section("Hand-off between every pair", MEANINGS["heatmap"],
                            "\n".join(matrices)))
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'; img-src data:\">\n"
            f"<title>{html.escape(title)}</title>\n<style>{STYLE}</style>\n</head>\n<body>\n"
            + "\n".join(body) + "\n</body>\n</html>\n")


def write_page(runs, labels, path):
    text = page(runs, labels)
    storage.replace_file(path, lambda file: file.write(text.encode("utf-8")))
