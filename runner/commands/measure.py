"""The `measure` verb: everything checked, the programs run round after round, the run
saved, then shown beside the --compare run and drawn."""
import dataclasses
import datetime
import os
import time

import checks
import programs
from commands import show
from commands.command_line import own_build_dirs, results_dir, suite_version
from commands.files import cannot_save, check_files, keep_run, shown_name, write_picture_or_page
from machine import configuration
from machine import description as machines
from programs import finding
from report import compare, console
from results import kept_runs, measurements as results, paths, storage
from results.result import Result, with_fields
from running import measuring, processes, watching


def find_programs(options, wanted):
    """{name: path} of the programs the run needs; raises ValueError naming every one
    that is missing."""
    found, missing = {}, []
    by_name = {}
    for program in wanted:
        by_name.setdefault(program.name, program)
    for program in by_name.values():
        path, where = finding.find_program(program, getattr(options, program.name.lower()),
                                           options.build_dir, own_build_dirs())
        if path:
            found[program.name] = path
        else:
            missing.append(f"{program.name}: {where}")
    if missing:
        raise ValueError("cannot find the programs to run:\n  " + "\n  ".join(missing))
    return found


def check_before_measuring(options):
    """(the earlier run or None, the programs wanted, {name: path}); raises ValueError
    for anything that would fail only after the measuring."""
    wanted = [program for program in programs.ALL if program.is_wanted(options)]
    for program in wanted:
        program.check(options)
    written = [(option, path) for option, path in (("--json", options.json),
                                                   ("--plot", options.plot),
                                                   ("--html", options.html)) if path]
    earlier = check_files(written, [("--compare", options.compare)] if options.compare else [])
    found = find_programs(options, wanted)
    return (earlier or [None])[0], wanted, found


def measure_and_report(options, signals, stdout, progress, message, end_progress, json_stream):
    try:
        earlier, wanted, found = check_before_measuring(options)
    except ValueError as error:
        message(f"suite_measure: {error}")
        return 2

    started = datetime.datetime.now().astimezone()
    clock = time.monotonic()
    load_at_start = watching.load_average()
    machine = {**machines.describe_machine(suite_version()),
               **configuration.describe_configuration(found)}
    plan = measuring.make_plan(options, machine, wanted)
    busy_before, busy_notes = measuring.look_before(plan, progress)
    measured = measuring.measure(plan, found, progress, message)
    interrupted_by = measured.interrupted_by
    end_progress()
    settings, sections = {"repeat": options.repeat}, {}
    if options.repeat_until_settled:
        settings["repeat_until_settled"] = True
    for program, state in plan.parts:
        settings.update(program.settings(options))
        if program.section and (section := program.saved_section(state)) is not None:
            sections[program.section] = section
    result = Result(
        format=storage.FORMAT,
        format_version=storage.FORMAT_VERSION,
        started=started.isoformat(timespec="seconds"),
        wall_seconds=round(time.monotonic() - clock, 3),
        interrupted=interrupted_by is not None,
        # Other work on the machine spreads the figures; the end's also counts this run's.
        load_average={"start": load_at_start, "end": watching.load_average()},
        machine=machine,
        # Other work on the processors the programs pin to, just before they ran.
        busy_before_measuring=busy_before,
        settings=settings,
        programs=found,
        measurements=tuple(results.summarise(m, options.repeat) for m in measured.measurements),
        warnings=busy_notes + measured.warnings,
        runs=measured.runs,
        sections=sections,
    )
    earlier_name = options.compare
    if interrupted_by is None and earlier is None and not options.no_compare:
        earlier, earlier_name = previous_run(result, results_dir(options), message)
    # Compared once: the saved record, the text and the page read this comparison.
    comparison = None if earlier is None else compare.compare_runs([earlier, result])
    if comparison is not None:
        result = with_fields(result, comparison=compare.comparison_record(
            comparison, [earlier_name, "this run"]))
    result = with_fields(result, verdicts=checks.judge(result))
    if comparison is not None:
        comparison = dataclasses.replace(comparison, runs=[earlier, result])
    if interrupted_by is not None:
        return end_interrupted(result, options, plan.planned_runs(), measured.kept_part, signals,
                               processes.Interrupted(interrupted_by), message, json_stream)

    status = 1 if results.has_failures(result) else 0
    saved = False
    try:
        if not keep_in_results_folder(result, options, signals, message):
            status = 2
        if options.json:
            try:
                with processes.held(signals):
                    keep_run(result, options.json, json_stream)
                    saved = True
                message(f"Saved the run in {shown_name(options.json)}.")
            except OSError as error:
                as_it_was = "" if options.json == paths.STANDARD_OUTPUT else "; the file is as it was"
                message(f"suite_measure: {cannot_save(shown_name(options.json), error)}{as_it_was}")
                status = 2
        runs, labels = [result], ["this run"]
        if earlier is not None:
            runs, labels = [earlier, result], [paths.readable(earlier_name), "this run"]
        if not console.show(stdout, show.shown_text(result, comparison, labels), message):
            status = 2
        if not write_picture_or_page(runs, labels, comparison, options, message):
            status = 2
    except processes.Interrupted as interruption:
        kept = f"; the run is saved in {shown_name(options.json)}" if saved else ""
        message(f"suite_measure: interrupted by {interruption.name}{kept}")
        return interruption.exit_status()
    return status


def previous_run(result, folder, message):
    """(the previous run of this machine in the results folder, its file's name) or
    (None, None); says why a later run of its host name was passed over."""
    earlier, path, notes = kept_runs.previous_of_machine(result, folder, programs.ALL)
    for note in notes:
        message(f"suite_measure: {note}")
    if earlier is not None:
        earlier = with_fields(earlier, verdicts=checks.judge(earlier))
    return earlier, path and os.path.basename(path)


def keep_in_results_folder(result, options, signals, message):
    """Whether the run was kept, as asked: saved in the results folder, or --no-save;
    says where, or why it could not be."""
    if options.no_save:
        return True
    folder = results_dir(options)
    try:
        with processes.held(signals):
            path = kept_runs.save_kept(result, folder)
    except OSError as error:
        message(f"suite_measure: cannot save the run in {folder}: {error.strerror or error}; "
                f"nothing of it is kept there")
        return False
    message(f"Saved the run in {path}.")
    return True


def end_interrupted(result, options, planned, kept_part, signals, interruption, message,
                    json_stream):
    """Saves what was measured before the interruption, marked so, in the results folder
    and the --json file, and says where; `kept_part` is whether a program kept part of
    the run that was stopped."""
    done = f"interrupted by {interruption.name} after {len(result.runs)} of {planned} " \
           f"program runs"
    if not result.runs and not kept_part:
        kept = "; nothing was measured" + (f", {options.json} is as it was" if options.json else "")
        message(f"suite_measure: {done}{kept}")
        return interruption.exit_status()
    places, failures = [], []
    with processes.held(signals):
        if not options.no_save:
            folder = results_dir(options)
            try:
                places.append(kept_runs.save_kept(result, folder))
            except OSError as error:
                failures.append(f"cannot save the run in {folder}: {error.strerror or error}")
        if options.json:
            try:
                keep_run(result, options.json, json_stream)
                places.append(shown_name(options.json))
            except OSError as error:
                failures.append(cannot_save(options.json, error))
    if places:
        kept = f"; what was measured is saved in {' and '.join(places)}, marked as interrupted"
    else:
        kept = "; nothing was saved" + ("" if failures else " (--json FILE keeps what was measured)")
    kept += "".join(f"; {failure}" for failure in failures)
    message(f"suite_measure: {done}{kept}")
    return interruption.exit_status()
