"""The notes as the table and the page show them: one note per kind, not per
processor, run or point. The saved run keeps every note as it was made; the notes on
other work (each processor busy before measuring, each run it disturbed) are shown as
one, made from the run's records of that work, and the notes on windows that never
had their processors to themselves as one per program."""
import re

from report.text import plural, processor_list_text
from results import measurements

BUSY_SHARE = 0.10
# The notes of one processor busy before measuring, and of one run another program disturbed.
BUSY_BEFORE = re.compile(r"^Before measuring, processor \d+")
RUN_DISTURBED = re.compile(r"^\S+'s run.* was disturbed: other work took ")
# A program's note on one window: "Ravelin's point of read over 64 MiB per worker never
# had its processor to itself: its timed thread ran 62% of the time, ...".
WINDOW = re.compile(r"^(\S+)'s (.+?) never had its processor to itself: its timed thread ran "
                    r"(\d+)% of the time")
HOST = "the virtual machine's host"


def shown_notes(result):
    """The run's notes, those of one kind replaced, where the first of them stood, by one."""
    warnings = [note for note in result.get("warnings") or [] if isinstance(note, str)]
    busy = [note for note in warnings if BUSY_BEFORE.match(note) or RUN_DISTURBED.match(note)]
    windows = {}
    for note in warnings:
        if match := WINDOW.match(note):
            windows.setdefault(match[1], []).append((match[2], int(match[3])))
    shown, placed = [], set()
    for note in warnings:
        if note in busy:
            if "busy" not in placed:
                placed.add("busy")
                shown.append(other_work_note(result, any(HOST in each for each in busy)))
        elif (match := WINDOW.match(note)) and len(windows[match[1]]) > 1:
            if match[1] not in placed:
                placed.add(match[1])
                shown.append(window_note(match[1], windows[match[1]]))
        else:
            shown.append(note)
    return shown


def other_work_note(result, host):
    """"Processors 0-14 were 20-100% busy with other work (cc1plus, python3) before and
    during the run; 16 rows are marked disturbed."."""
    before = [entry for entry in ((result.get("busy_before_measuring") or {}).get("processors") or [])
              if busy(entry)]
    during = [watched for run in result.get("runs") or [] for watched in run.get("watched") or []
              if busy(watched)]
    processors = {entry["processor"] for entry in before + during if type(entry.get("processor")) is int}
    shares = [entry["other_work"] for entry in before + during]
    who = sorted({entry["process"] for entry in before if isinstance(entry.get("process"), str)
                  and not entry["process"].startswith(HOST)} | ({HOST} if host or any(
                      str(entry.get("process")).startswith(HOST) for entry in before) else set()))
    when = ("before and during the run" if before and during else
            "before the run" if before else "during the run")
    rows = sum(1 for m in result.get("measurements") or [] if measurements.disturbed_runs(m))
    low, high = (min(shares), max(shares)) if shares else (None, None)
    share = "" if low is None else (f" {low:.0%}" if round(low, 2) == round(high, 2) else f" {low * 100:.0f}-{high:.0%}")
    named = (f"{'Processor' if len(processors) == 1 else 'Processors'} {processor_list_text(processors)} "
             f"{'was' if len(processors) == 1 else 'were'}") if processors else "Processors were"
    by = f" ({', '.join(who)})" if who else ""
    marked = ("no row is" if not rows else f"{rows} {plural(rows, 'row')} {'is' if rows == 1 else 'are'}")
    return f"{named}{share} busy with other work{by} {when}; {marked} marked disturbed."


def busy(entry):
    share = entry.get("other_work") if isinstance(entry, dict) else None
    return isinstance(share, (int, float)) and share > BUSY_SHARE


def window_note(program, windows):
    """A program's windows that never had their processors to themselves, as one note."""
    shares = [share for _, share in windows]
    named = ", ".join(window for window, _ in windows[:3]) + (" ..." if len(windows) > 3 else "")
    return (f"{program}'s {len(windows)} windows ({named}) never had their processors to "
            f"themselves: their timed threads ran {min(shares)}-{max(shares)}% of the time, so "
            f"another program or the host had the rest; their rows are marked disturbed.")
