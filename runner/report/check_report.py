"""The checks' verdicts as the console, the page and a comparison show them: the level
and finding of each check, what to try, and where the reference is explained."""
import html
import textwrap

from report.text import printable

COLUMNS = 100
LEVEL_WIDTH = len("unknown")
# The page's colour of each level.
LEVEL_COLOURS = {"ok": "#1a7f37", "look": "#9a6700", "problem": "#cf222e", "unknown": "#6e7781"}
MEANING = ("Each check holds what the run measured and what its machine record says "
           "against a reference, explained with its source in docs/reading-results.md: ok, "
           "look (worth a look), problem, or unknown where the record lacks what the check "
           "needs. The checks judge the configuration; they guess nothing.")


def console_lines(verdicts):
    """"Checks:", then a block per check: its level and key, the finding, what to
    try and where the reference is explained."""
    lines = ["", "Checks of the configuration (see docs/reading-results.md):"]
    indent = " " * (2 + LEVEL_WIDTH + 2)
    for verdict in verdicts:
        text = f"{verdict['check']}: {verdict['finding']}"
        if verdict["try"] and verdict["level"] != "ok":
            text += f" Try: {verdict['try']}."
        if verdict["level"] in ("look", "problem"):
            text += f" See {verdict['source']}."
        wrapped = textwrap.wrap(printable(text), COLUMNS - len(indent), break_long_words=False,
                                break_on_hyphens=False) or [""]
        lines.append(f"  {verdict['level']:<{LEVEL_WIDTH}}  {wrapped[0]}")
        lines += [indent + line for line in wrapped[1:]]
    return lines


def changes(runs, labels):
    """[(check, the baseline's level, [(label, level)] of each later run that differs)]
    of the checks whose level differs between the first run and a later one, each run
    judged by this tool (its "verdicts")."""
    judged = [{verdict["check"]: verdict for verdict in run["verdicts"]} for run in runs]
    found = []
    for check in judged[0]:
        first = judged[0][check]["level"]
        later = [(label, each[check]["level"]) for label, each in zip(labels[1:], judged[1:])
                 if each[check]["level"] != first]
        if later:
            found.append((check, first, later))
    return found


def change_lines(runs, labels):
    """The lines under a comparison that say which checks' verdicts changed."""
    found = changes(runs, labels)
    if not found:
        return ["", f"Checks of the configuration: every verdict is as in {printable(labels[0])}."]
    lines = ["", f"Checks of the configuration whose verdict changed against {printable(labels[0])}:"]
    for check, first, later in found:
        lines.append(printable(f"  {check} was {first} in {labels[0]}; "
                               + ", ".join(f"{level} in {label}" for label, level in later)))
    return lines


def level_html(level):
    return (f'<span class="level" style="background:{LEVEL_COLOURS.get(level, "#6e7781")}">'
            f"{html.escape(level)}</span>")


def verdicts_html(verdicts):
    """The checks as a table: the coloured level, the check, its finding with the
    reference, and what to try."""
    rows = ["<tr><th>Level</th><th>Check</th><th>Finding</th><th>What to try</th></tr>"]
    for verdict in verdicts:
        source = verdict["source"]
        reference = (f'<br><small>Against: {html.escape(verdict["reference"])} '
                     f'({html.escape(source)})</small>' if verdict["reference"] else "")
        rows.append(f'<tr class="verdict {html.escape(verdict["level"])}">'
                    f"<td>{level_html(verdict['level'])}</td>"
                    f"<td>{html.escape(verdict['check'])}</td>"
                    f"<td>{html.escape(verdict['finding'])}{reference}</td>"
                    f"<td>{html.escape(verdict['try'] or '')}</td></tr>")
    return '<table class="verdicts">\n' + "\n".join(rows) + "\n</table>\n"


def changes_html(runs, labels):
    found = changes(runs, labels)
    if not found:
        return f"<p>Every verdict is as in {html.escape(labels[0])}.</p>\n"
    rows = ["<tr><th>Check</th>" + "".join(f"<th>{html.escape(label)}</th>" for label in labels)
            + "</tr>"]
    for check, first, later in found:
        levels = dict(later)
        rows.append(f"<tr><td>{html.escape(check)}</td><td>{level_html(first)}</td>"
                    + "".join(f"<td>{level_html(levels.get(label, first))}</td>" for label in labels[1:])
                    + "</tr>")
    return '<table class="verdict-changes">\n' + "\n".join(rows) + "\n</table>\n"
