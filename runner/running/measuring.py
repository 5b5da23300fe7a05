"""The measuring itself: the plan of program runs, round by round, and what each
run's output adds to the measurements. It names no program: each program's record
says what it runs and what it takes from a run."""
import time
from dataclasses import dataclass

from machine import numbering
from results import measurements as results, settling
from running import processes, processor_time, watching


class Plan:
    """A run's programs, each with the state its `start` made, and the repeat count."""

    def __init__(self, parts, repeat, until_settled=False):
        self.parts = parts  # [(program, state)], in the order of the table's rows
        self.repeat = repeat  # the rounds, or their bound when `until_settled`
        self.until_settled = until_settled

    def once(self):
        """(program, state, step) of the runs made once, before the rounds."""
        return [(program, state, step) for program, state in self.parts if program.once_per_run
                for step in program.steps(state)]

    def one_round(self):
        """(program, state, step) of one round's runs. Rounds repeat, so that slow drifts
        of the machine (heat, other load) spread over every measurement instead of one."""
        return [(program, state, step) for program, state in self.parts
                if not program.once_per_run for step in program.steps(state)]

    def planned_runs(self):
        return len(self.once()) + self.repeat * len(self.one_round())


def make_plan(options, machine, wanted):
    """The plan of the programs `wanted` (their records, in the order of the table's
    rows), started for this machine."""
    return Plan([(program, program.start(options, machine)) for program in wanted],
                options.repeat, getattr(options, "repeat_until_settled", False))


def look_before(plan, progress):
    """The processors the plan's programs pin to, looked at for a second before
    anything runs: (the record of every processor's other work, the notes on those
    that were busy)."""
    pinned_by = {}
    for program, state, step in plan.once() + plan.one_round():
        for processor in program.pinned(state, step):
            names = pinned_by.setdefault(processor, [])
            if program.name not in names:
                names.append(program.name)
    if not pinned_by:
        return None, []
    progress(f"Looking at the processors the programs pin to for other work "
             f"({watching.LOOK_SECONDS:g} s)")
    linux = numbering.linux_numbers(pinned_by)
    by_linux = watching.look()
    found = {processor: by_linux[linux[processor]] for processor in pinned_by
             if linux[processor] in by_linux}
    return watching.look_record(found), watching.busy_lines(found, pinned_by, linux)


def table_place(measurement, programs):
    """Its program's place among `programs`, then its place among that program's rows."""
    for index, program in enumerate(programs):
        place = program.row_place(measurement.key)
        if place is not None:
            return index, place
    return len(programs), 0


@dataclass(frozen=True)
class Measured:
    """What the runs gave: the rows in table order, each run's record and the notes;
    the number of the signal that interrupted the runs (or None), and whether a program
    kept part of the run a signal stopped."""
    measurements: list
    runs: list
    warnings: list
    interrupted_by: int = None
    kept_part: bool = False


def measure(plan, found, progress, message):
    """Runs the programs run once, then every round; returns what they gave, Measured."""
    rows = {}

    def row(make, *arguments):
        candidate = make(*arguments)
        return rows.setdefault(candidate.key, results.Row(candidate))

    # Rows in the order of the table, whatever the runs bring, so that an interrupted
    # run still shows each measurement it lacks.
    for program, state in plan.parts:
        program.add_rows(state, row)

    steps = plan.one_round()
    before_rounds = plan.once()
    runs, warnings, last_seconds = [], [], [None] * len(steps)
    total, repeat = plan.planned_runs(), plan.repeat
    started = time.monotonic()
    interrupted_by, kept_part = None, False
    # The keys of the rows each program's runs gave, and the rounds after which each
    # stopped because they had settled.
    given = {id(program): set() for program, _ in plan.parts}
    stopped_after = {}
    number = 0

    def run_step(program, state, step, processors_record, round_number=None):
        nonlocal kept_part
        pinned = numbering.linux_numbers(program.pinned(state, step))
        watch = watching.Watch(pinned.values())
        clock_before = processor_time.frequencies_khz(pinned.values())
        try:
            run = processes.run_program(program.name, found[program.name], step.arguments,
                                        program.timeout_seconds, program.output_limit_bytes,
                                        processors=step.processors, on_start=watch.start)
        except processes.Interrupted as interruption:
            kept_part = program.take_interrupted(interruption.partial_run, state)
            raise
        keys = given[id(program)]
        taken = []

        def own_row(make, *arguments):
            made = row(make, *arguments)
            keys.add(made.measurement.key)
            taken.append(made)
            return made
        error = program.take(run, step, state, own_row, warnings)
        if error:
            message(error)
        record = run_record(run, error, processors_record)
        record["round"] = round_number
        record.update(watching.watched_record(pinned, watch.shares, clock_before,
                                              processor_time.frequencies_khz(pinned.values())))
        busy = watching.mark_run(record, taken, f"{program.step_text(step)}", warnings,
                                 [processor for processor, linux in pinned.items() if linux in watch.host])
        program.watched(state, busy)
        runs.append(record)
        return run

    def rows_of(program):
        return [rows[key] for key in sorted(given[id(program)])]

    try:
        for program, state, step in before_rounds:
            number += 1
            progress(f"[{number}/{total}] {program.step_text(step)}")
            run_step(program, state, step, None)
        for round_number in range(1, repeat + 1):
            running = [id(program) not in stopped_after for program, _, _ in steps]
            for index, (program, state, step) in enumerate(steps):
                if not running[index]:
                    continue
                number += 1
                still = remaining_estimate(last_seconds, index, repeat - round_number,
                                           running if plan.until_settled else None)
                progress(f"[{number}/{total}] {program.step_text(step)}, "
                         f"{round_text(plan, round_number, rows_of(program))}"
                         f"{time.monotonic() - started:.0f} s so far{still}")
                run = run_step(program, state, step, step.processors, round_number)
                last_seconds[index] = run.seconds
            if plan.until_settled:
                for program, _ in plan.parts:
                    if (not program.once_per_run and id(program) not in stopped_after
                            and not open_rows(rows_of(program))):
                        stopped_after[id(program)] = round_number
        if plan.until_settled:
            for program, _ in plan.parts:
                if not program.once_per_run:
                    mark_settling(rows_of(program), stopped_after.get(id(program)))
    except processes.Interrupted as interruption:
        interrupted_by = interruption.signal_number
        for program, _ in plan.parts:
            if id(program) in stopped_after:
                mark_settling(rows_of(program), stopped_after[id(program)])
    warnings.extend(watching.frequency_lines(runs))
    in_order = [program for program, _ in plan.parts]
    ordered = sorted((row.measurement for row in rows.values()),
                     key=lambda measurement: table_place(measurement, in_order))
    return Measured(ordered, runs, warnings, interrupted_by, kept_part)


def open_rows(rows):
    """The measurements of `rows` with values whose median has not yet settled."""
    return [row.measurement for row in rows if results.measured_values(row.measurement)
            and not settling.row_has_settled(row.measurement)]


def mark_settling(rows, stopped_after):
    """Records on each row of a program with values whether it settled, and, where
    the program stopped before the bound, the runs it made: what each of its rows
    planned, those without a value by design (a remote row on one node) included."""
    for row in rows:
        if stopped_after is not None and results.planned_repeats(row.measurement, None) is None:
            results.revise(row, stopped_after=stopped_after)
        if results.measured_values(row.measurement):
            results.revise(row, settled=settling.row_has_settled(row.measurement))


def round_text(plan, round_number, rows):
    """Which run of how many this is; until settled, also the rows still open."""
    if not plan.until_settled:
        return f"run {round_number} of {plan.repeat}; "
    still = [measurement.name for measurement in open_rows(rows)]
    if round_number == 1 or not rows:
        named = "every row"
    elif len(still) > 3:
        named = f"{', '.join(still[:3])} and {len(still) - 3} more"
    else:
        named = ", ".join(still)
    return f"run {round_number} of at most {plan.repeat}, still open: {named}; "


def remaining_estimate(last_seconds, index, rounds_after, running=None):
    """The time the rest will take, once every step of a round has been timed once:
    this round's steps from `index` on, then the whole rounds after it, of the steps
    still `running` (every step unless told)."""
    if None in last_seconds:
        return ""
    bound = "at most " if running is not None else ""
    running = running or [True] * len(last_seconds)
    kept = [seconds if keep else 0 for seconds, keep in zip(last_seconds, running)]
    return f", {bound}about {sum(kept[index:]) + rounds_after * sum(kept):.0f} s to go"


def run_record(run, error, processors):
    record = {"program": run.program, "path": run.path, "arguments": run.arguments,
              "exit_status": run.exit_status, "seconds": round(run.seconds, 3),
              "stdout": run.stdout.decode("utf-8", errors="replace"),
              "stderr": run.stderr.decode("utf-8", errors="replace"), "error": error}
    if processors is not None:
        record["processors"] = processors
    return record
