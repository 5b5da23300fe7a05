"""A heatmap of a matrix of cells with labelled rows and columns and each cell's
value written in it: drawn on matplotlib axes for the picture, or as SVG of its own
for the page, where pointing at a cell shows what it is. A cell may be missing
(None), shown grey, or marked, shown with a red frame that the caller explains."""
import html
import math

COLOUR_MAP = "viridis"
MISSING_GREY = "#dddddd"
MARK_RED = "#d62728"
# Enough tick labels to find a row or a column, few enough to read at 256 of them.
MOST_TICKS = 16
# Up to this many columns each cell holds its value, still legible in a panel.
MOST_VALUES_SHOWN = 16
LABEL_FONT_SIZE = 11
# The characters of a column label's line that a picture's narrowest cell holds upright.
LONGEST_UPRIGHT_LABEL = 8


def value_range(grid):
    """(lowest, highest) of the cells that have a value, or None for none."""
    values = [value for row in grid for value in row if value is not None]
    return (min(values), max(values)) if values else None


def shade(value, value_span):
    """The colour map's (red, green, blue) in 0..1 for a value within (low, high)."""
    import matplotlib

    low, high = value_span
    share = 0.0 if high == low else (value - low) / (high - low)
    return matplotlib.colormaps[COLOUR_MAP](share)[:3]


def is_dark(rgb):
    """Whether light text reads better on this colour (its luminance is low)."""
    red, green, blue = rgb
    return 0.2126 * red + 0.7152 * green + 0.0722 * blue < 0.5


def hex_colour(rgb):
    return "#" + "".join(f"{round(part * 255):02x}" for part in rgb)


def labels_turned(column_labels):
    """Whether a picture's column labels are turned: where a line of one is longer than
    a narrow cell holds upright."""
    return any(len(line) > LONGEST_UPRIGHT_LABEL for text in column_labels for line in text.split("\n"))


def draw(axes, grid, row_labels, column_labels, value_text, colour_label, marked=()):
    """The grid (rows of values or None) on the axes; `value_text(value)` is what a
    cell says, `marked` the (row, column) positions framed red."""
    import matplotlib

    span = value_range(grid) or (0, 1)
    colours = matplotlib.colormaps[COLOUR_MAP].with_extremes(bad=MISSING_GREY)
    image = axes.imshow([[math.nan if value is None else value for value in row] for row in grid],
                        cmap=colours, vmin=span[0], vmax=span[1], interpolation="nearest")
    axes.figure.colorbar(image, ax=axes, label=colour_label, shrink=0.8)
    shown = len(column_labels) <= MOST_VALUES_SHOWN
    for row, values in enumerate(grid):
        for column, value in enumerate(values):
            if value is not None and shown:
                light = is_dark(shade(value, span))
                axes.text(column, row, value_text(value), ha="center", va="center",
                          fontsize=10, color="white" if light else "black")
    for row, column in marked:
        axes.add_patch(matplotlib.patches.Rectangle((column - 0.45, row - 0.45), 0.9, 0.9,
                                                    fill=False, edgecolor=MARK_RED, linewidth=2.5))
    columns, rows = tick_places(len(column_labels)), tick_places(len(row_labels))
    column_labels, row_labels = [column_labels[at] for at in columns], [row_labels[at] for at in rows]
    axes.set_xticks(columns)
    if labels_turned(column_labels):
        # Turned, so that a long label does not run into the next.
        axes.set_xticklabels([text.replace("\n", " ") for text in column_labels], rotation=45, ha="right",
                             rotation_mode="anchor")
    else:
        axes.set_xticklabels(column_labels)
    axes.set_yticks(rows)
    axes.set_yticklabels(row_labels)


def tick_places(count):
    """The rows or columns of a picture's heatmap that are labelled: every one up to
    MOST_TICKS, else every n-th from the first, so that the labels of 64 nodes do not
    run together."""
    return list(range(0, count, math.ceil(count / MOST_TICKS))) if count else []


def text_width(text, font_size=LABEL_FONT_SIZE):
    """About how wide a line of text is drawn, in pixels: a sans-serif character takes
    under 0.6 of the font size."""
    return 0.6 * font_size * len(text)


def svg(grid, row_labels, column_labels, value_text, cell_title, label, marked=(), cell=56):
    """The grid as SVG of its own: a square per cell with its value in it and
    `cell_title(row, column)` shown on hover; missing cells grey, marked ones framed.
    Column labels wider than a cell are turned 45 degrees, so that none runs into the
    next."""
    span = value_range(grid) or (0, 1)
    left = 70
    turned = any(text_width(text) > cell - 4 for text in column_labels)
    # How far a turned label reaches up and to the right of where it starts.
    reach = max(map(text_width, column_labels), default=0) * math.sqrt(0.5) if turned else 0
    top = max(left, round(reach) + 16)
    width, height = left + cell * len(column_labels) + round(reach), top + cell * len(row_labels)
    parts = [f"<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"heatmap\" width=\"{width}\" "
             f"height=\"{height}\" role=\"img\" aria-label=\"{html.escape(label)}\">"]
    for row, values in enumerate(grid):
        for column, value in enumerate(values):
            x, y = left + column * cell, top + row * cell
            fill = MISSING_GREY if value is None else hex_colour(shade(value, span))
            frame = (f" stroke=\"{MARK_RED}\" stroke-width=\"4\"" if (row, column) in marked
                     else " stroke=\"white\"")
            parts.append(f"<rect class=\"cell\" x=\"{x}\" y=\"{y}\" width=\"{cell}\" "
                         f"height=\"{cell}\" fill=\"{fill}\"{frame}><title>"
                         f"{html.escape(cell_title(row, column))}</title></rect>")
            if value is not None:
                ink = "white" if is_dark(shade(value, span)) else "black"
                parts.append(f"<text x=\"{x + cell / 2}\" y=\"{y + cell / 2 + 4}\" "
                             f"font-size=\"12\" text-anchor=\"middle\" fill=\"{ink}\">"
                             f"{html.escape(value_text(value))}</text>")
    for column, text in enumerate(column_labels):
        x, y = left + column * cell + cell / 2, top - 8
        place = (f"text-anchor=\"start\" transform=\"rotate(-45 {x} {y})\"" if turned
                 else "text-anchor=\"middle\"")
        parts.append(f"<text x=\"{x}\" y=\"{y}\" font-size=\"{LABEL_FONT_SIZE}\" {place}>"
                     f"{html.escape(text)}</text>")
    for row, text in enumerate(row_labels):
        parts.append(f"<text x=\"{left - 8}\" y=\"{top + row * cell + cell / 2 + 4}\" "
                     f"font-size=\"{LABEL_FONT_SIZE}\" text-anchor=\"end\">{html.escape(text)}</text>")
    parts.append("</svg>")
    return "".join(parts)


def labelled_table(rows, row_labels, column_labels, corner=""):
    """An HTML table of values with a header row and a header column."""
    head = "".join(f"<th>{html.escape(text)}</th>" for text in [corner, *column_labels])
    body = "".join("<tr><th>" + html.escape(label) + "</th>"
                   + "".join(f"<td class=\"number\">{html.escape(str(value))}</td>" for value in row)
                   + "</tr>\n" for label, row in zip(row_labels, rows))
    return f"<table class=\"distances\">\n<tr>{head}</tr>\n{body}</table>"
