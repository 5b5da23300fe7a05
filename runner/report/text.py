"""Figures, sizes and names as the table, the picture and the progress write them."""


def plural(count, word):
    return word if count == 1 else word + "s"


def stride_text(stride):
    for unit, size in (("MiB", 2**20), ("KiB", 2**10)):
        if stride >= size and stride % size == 0:
            return f"{stride // size} {unit}"
    return f"{stride} B"


def processor_list_text(processors):
    """Processor numbers as sysfs writes them: "0-3,8,10-11"."""
    ranges = []
    for processor in sorted(processors):
        if ranges and processor == ranges[-1][1] + 1:
            ranges[-1][1] = processor
        else:
            ranges.append([processor, processor])
    return ",".join(str(first) if first == last else f"{first}-{last}" for first, last in ranges)


def printable(text):
    """Text that shows as itself on a terminal: a newline, an escape or another control
    character in a name or a label is written as its escape sequence."""
    return "".join(character if character.isprintable()
                   else character.encode("unicode_escape").decode("ascii")
                   for character in text)


def number(value, unit):
    if value is None:
        return "-"
    return f"{value:.0f}" if unit == "MiB/s" else f"{value:.2f}"


def runs_of_each(repeat):
    return f"{repeat} {plural(repeat, 'run')} of each"


def runs_of_each_setting(settings):
    """The runs a saved run's settings asked for: a count, or until settled."""
    if settings.get("repeat_until_settled"):
        return f"each repeated until settled, at most {settings['repeat']} runs"
    return runs_of_each(settings["repeat"])


def layout(rows, right_aligned):
    """Rows of cells as aligned text. A row with fewer cells than the widest lets its
    last cell run on, unaligned, so a remark spans the columns it replaces."""
    rows = [[printable(text) for text in row] for row in rows]
    full = max(len(row) for row in rows)
    widths = [max([len(row[column]) for row in rows
                   if column < len(row) - 1 or len(row) == full] or [0])
              for column in range(full)]
    lines = []
    for row in rows:
        cells = []
        for column, text in enumerate(row):
            if len(row) < full and column == len(row) - 1:
                cells.append(text)
            elif column in right_aligned:
                cells.append(text.rjust(widths[column]))
            else:
                cells.append(text.ljust(widths[column]))
        lines.append("  ".join(cells).rstrip())
    return lines
