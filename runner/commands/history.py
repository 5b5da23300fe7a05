"""The `history` verb: the runs kept in the results folder, one line each, oldest first,
and one row's figure over time."""
import datetime
import os

import programs
from commands.command_line import results_dir
from commands.files import check_picture, cannot_save
from report import configuration_report, console
from report.text import layout, number, printable
from results import kept_runs, paths, storage

# The rows a line shows, where a run has them: the memory's bandwidth and latency and
# the hand-off within an L3 group.
KEY_ROWS = ("read_bandwidth", "write_bandwidth", "memory_latency_memory", "hand_off_same_l3")

# A changed value longer than this is named by its field alone.
SHORT_VALUE = 40


def saved_time(kept):
    moment = datetime.datetime.strptime(kept.saved, "%Y%m%dT%H%M%SZ")
    return moment.strftime("%Y-%m-%d %H:%M:%S")


def read_runs(folder, host):
    """[(KeptRun, run or None, why it was not read or None)] of the host's runs, or of
    every host's, oldest first."""
    read = []
    for kept in kept_runs.kept_runs(folder):
        if host is not None and kept.host != host:
            continue
        try:
            read.append((kept, storage.load_run(kept.path, programs.ALL), None))
        except ValueError as error:
            read.append((kept, None, str(error)))
    return read


def record_of(run):
    """The fields whose change the history names: the machine's, its configuration's
    spread into dotted names, and the settings."""
    fields = {field: value for field, value in configuration_report.comparable(run.machine).items()
              if field not in configuration_report.RESTATED_FIELDS}
    fields.update((f"settings.{field}", value) for field, value in run.settings.items())
    return fields


def changes(run, before):
    """What in the record changed from the host's run before: 'kernel 6.1.0 -> 6.2.0'."""
    if before is None:
        return ""
    now, then = record_of(run), record_of(before)
    changed = []
    for field in sorted(set(now) | set(then), key=configuration_report.order_of):
        if now.get(field) == then.get(field):
            continue
        old, new = (configuration_report.value_text(field, record.get(field)) for record in (then, now))
        changed.append(f"{field} {old} -> {new}" if len(old) + len(new) <= SHORT_VALUE else field)
    return ", ".join(changed)


def row_of(run, key):
    return next((m for m in run.measurements if m.key == key), None)


def median_text(measurement):
    if measurement is None or not measurement.summary.count:
        return "-"
    return number(measurement.summary.median, measurement.unit)


def history_lines(read):
    """One line per run: when, which host, the key rows' medians and what changed."""
    present = [key for key in KEY_ROWS
               if any(run and row_of(run, key) for _, run, _ in read)]
    names = {}
    for _, run, _ in read:
        for key in present:
            if run and (row := row_of(run, key)) and key not in names:
                names[key] = f"{row.name} ({row.unit})"
    rows = [["Saved (UTC)", "Host", *(names[key] for key in present), "Changed from the run before"]]
    last_of_host = {}
    for kept, run, why in read:
        if run is None:
            rows.append([saved_time(kept), kept.host, f"not read: {why}"])
            continue
        rows.append([saved_time(kept), kept.host, *(median_text(row_of(run, key)) for key in present),
                     changes(run, last_of_host.get(kept.host))])
        last_of_host[kept.host] = run
    return [line.rstrip() for line in layout(rows, right_aligned=set(range(2, 2 + len(present))))]


def row_lines(read, key):
    """One run's median (min..max) of the row per line."""
    rows = [["Saved (UTC)", "Host", "median (min..max)"]]
    for kept, run, _ in read:
        measurement = run and row_of(run, key)
        if not measurement:
            continue
        summary, unit = measurement.summary, measurement.unit
        if summary.count:
            rows.append([saved_time(kept), kept.host,
                         f"{number(summary.median, unit)} ({number(summary.min, unit)}.."
                         f"{number(summary.max, unit)}) {unit}"])
        else:
            rows.append([saved_time(kept), kept.host, measurement.status])
    return [line.rstrip() for line in layout(rows, right_aligned=set())]


def show_history(options, stdout, message):
    folder = results_dir(options)
    try:
        if options.plot:
            if not options.row:
                raise ValueError("--plot draws the row that --row names")
            check_picture(options.plot)
        if not os.path.isdir(folder):
            raise ValueError(f"there is no results folder {folder}")
        host = options.host and kept_runs.host_in_name(options.host)
        read = read_runs(folder, host)
        if not read:
            raise ValueError(f"{folder} holds no saved run"
                             + (f" of {options.host}" if options.host else ""))
        if options.row and not any(run and row_of(run, options.row) for _, run, _ in read):
            raise ValueError(f"no run in {folder} has the row {options.row}")
    except ValueError as error:
        message(f"suite_measure: {printable(str(error))}")
        return 2
    lines = [f"{len(read)} saved {'run' if len(read) == 1 else 'runs'} in {paths.readable(folder)}"
             + (f" of {host}" if host else "") + ":", *history_lines(read)]
    if options.row:
        name = next(row_of(run, options.row).name for _, run, _ in read
                    if run and row_of(run, options.row))
        lines += ["", f"{name} over time:", *row_lines(read, options.row)]
    status = 0 if console.show(stdout, "".join(printable(line) + "\n" for line in lines),
                               message) else 2
    if options.plot:
        from report import history_picture
        try:
            history_picture.draw(read, options.row, options.plot)
        except OSError as error:
            message(f"suite_measure: {cannot_save(options.plot, error)}; the file is as it was")
            return 2
        message(f"Drew the picture in {options.plot}.")
    return status
