"""The measuring itself: the plan of program runs, round by round, and what each
run's output adds to the measurements."""
import math
import time

import loaded_latency
import matrix
import processes
import programs
import report
import working_set
from programs import BALLAST, CASCANE, PELLICOT, QUARNEL, TESSELOT, TORVANE

# The default sweep: a cache line, four lines, a page, and strides far beyond the
# page. Each cycle count makes its walk take about a second on a current server
# processor (about 8, 60, 320, 200, 16 and 10 ns per load): the widest strides touch
# few distinct lines, which stay cached, and so are cheap again.
DEFAULT_STRIDES = {64: 10_000_000, 256: 2_000_000, 4096: 300_000, 65536: 500_000,
                   1 << 20: 5_000_000, 16 << 20: 10_000_000}

TABLE_ORDER = ["write_bandwidth", "read_bandwidth", "hand_off_same_l3", "hand_off_other_l3",
               "hand_off_unnamed", *matrix.SUMMARY_KEYS]


def cycles_for(stride):
    """A stride of the default sweep keeps its cycle count; another takes that of the
    nearest default stride, whose loads cost about as much."""
    nearest = min(DEFAULT_STRIDES, key=lambda default: abs(math.log2(default / stride)))
    return DEFAULT_STRIDES[nearest]


def one_round(strides, sweep=(), pages="small", traffic=None):
    """The program runs of one round, as (program, arguments, processors or None for
    all the tool may run on); Ballast last, with `traffic` when given. Rounds repeat,
    so that slow drifts of the machine (heat, other load) spread over every measurement
    instead of one."""
    return ([(TORVANE, [], None), (PELLICOT, [], None)]
            + [(QUARNEL, [stride, cycles_for(stride)], None) for stride in strides]
            + [(CASCANE, working_set.arguments(pages), None)]
            + [(TORVANE, [], processors) for _, processors in sweep]
            + ([(BALLAST, loaded_latency.arguments(traffic), None)] if traffic else []))


def planned_runs(strides, repeat, sweep=(), with_matrix=False, traffic=None):
    """The program runs of a whole run: every round's, and Tesselot's one before them."""
    return repeat * len(one_round(strides, sweep, traffic=traffic)) + (1 if with_matrix else 0)


def step_text(program, arguments, processors):
    if program == TORVANE and processors is not None:
        return f"Torvane, {len(processors)} {report.plural(len(processors), 'worker')}"
    if program == TORVANE:
        return "Torvane, memory bandwidth"
    if program == PELLICOT:
        return "Pellicot, core-to-core hand-offs"
    if program == BALLAST:
        return f"Ballast, latency under {arguments[-1]} load"
    if program == CASCANE:
        return "Cascane, latency by working-set size"
    return f"Quarnel, latency at stride {report.stride_text(arguments[0])}"


def measure(found, strides, repeat, expected, progress, message, sweep=(), with_matrix=False,
            processor_id=None, curves=None, traffic=None, loaded_curves=None):
    """Runs Tesselot once first when `with_matrix`, then every round, with Torvane
    also at each (workers, processors) of the sweep; `processor_id` is the machine's
    {vendor, family, ...} where known, for Pellicot's notes. Returns the measurements in
    table order, the run records, the warnings, the number of the signal that
    interrupted the runs (or None), and the matrix record (or None). Cascane's curves go
    into `curves`, a working_set.new_section record (by default one of small pages with
    no cache sizes known). With `traffic`, each round runs Ballast too, and
    `loaded_curves` gets the curve of each of its runs."""
    curves = curves if curves is not None else working_set.new_section("small", {})
    measurements = {}

    def measurement(key_maker, *arguments):
        candidate = key_maker(*arguments)
        return measurements.setdefault(candidate["key"], candidate)

    # Rows in the order of the table, whatever the runs bring, so that an interrupted
    # run still shows each measurement it lacks.
    for kind in ("Write", "Read"):
        measurement(report.bandwidth_measurement, kind)
    if expected is not None:
        for pair, admitted in zip((programs.SAME_L3, programs.OTHER_L3), expected):
            row = measurement(report.hand_off_measurement, pair)
            if not admitted:
                row["repeat"] = 0  # planned for no run: the topology has no such pair
    for stride in strides:
        measurement(report.latency_measurement, stride, cycles_for(stride))
    working_set.add_rows(measurement, curves["pages"])
    for kind in ("Write", "Read"):
        for workers, processors in sweep:
            measurement(report.scaling_measurement, kind, workers, processors)
    if with_matrix:
        for key, name in matrix.SUMMARY_ROWS:
            measurement(matrix.summary_measurement, key, name)
    if traffic:
        for key in loaded_latency.KEYS:
            measurement(loaded_latency.measurement, key)

    steps = one_round(strides, sweep, curves["pages"], traffic)
    runs, warnings, last_seconds = [], [], [None] * len(steps)
    before_rounds = 1 if with_matrix else 0
    total = planned_runs(strides, repeat, sweep, with_matrix, traffic)
    started = time.monotonic()
    interrupted_by = matrix_record = None
    try:
        if with_matrix:
            progress(f"[1/{total}] Tesselot, hand-offs between every pair of processors, "
                     f"once in the run")
            try:
                run = processes.run_program(TESSELOT, found[TESSELOT],
                                            programs.TESSELOT_ARGUMENTS,
                                            programs.TIMEOUT_SECONDS[TESSELOT],
                                            programs.OUTPUT_LIMIT_BYTES[TESSELOT])
            except processes.Interrupted as interruption:
                # On a big machine the rows so far are up to an hour of work.
                matrix_record = interrupted_matrix(interruption.partial_run)
                raise
            matrix_record, error = take_tesselot(run, measurement, warnings,
                                                 matrix.linux_places())
            if error:
                message(error)
            runs.append(run_record(run, error, None))
        for round_number in range(1, repeat + 1):
            for index, (program, arguments, processors) in enumerate(steps):
                number = before_rounds + (round_number - 1) * len(steps) + index + 1
                progress(f"[{number}/{total}] "
                         f"{step_text(program, arguments, processors)}, "
                         f"run {round_number} of {repeat}; "
                         f"{time.monotonic() - started:.0f} s so far"
                         f"{remaining_estimate(last_seconds, index, repeat - round_number)}")
                run = processes.run_program(program, found[program], arguments,
                                            programs.TIMEOUT_SECONDS[program],
                                            programs.OUTPUT_LIMIT_BYTES[program],
                                            processors=processors)
                last_seconds[index] = run.seconds
                if program == TORVANE:
                    error = take_torvane(run, measurement, processors)
                elif program == PELLICOT:
                    error = take_pellicot(run, expected, measurement, warnings, processor_id)
                elif program == BALLAST:
                    error = loaded_latency.take_ballast(run, measurement, loaded_curves)
                elif program == CASCANE:
                    error = working_set.take_cascane(run, measurement, curves, curves["pages"], warnings)
                else:
                    error = take_quarnel(run, measurement)
                if error:
                    message(error)
                runs.append(run_record(run, error, processors))
    except processes.Interrupted as interruption:
        interrupted_by = interruption.signal_number
    ordered = [measurements[key] for key in TABLE_ORDER if key in measurements]
    ordered += [m for key, m in measurements.items() if key not in TABLE_ORDER]
    return ordered, runs, warnings, interrupted_by, matrix_record


def remaining_estimate(last_seconds, index, rounds_after):
    """The time the rest will take, once every step of a round has been timed once:
    this round's steps from `index` on, then the whole rounds after it."""
    if None in last_seconds:
        return ""
    return (f", about {sum(last_seconds[index:]) + rounds_after * sum(last_seconds):.0f} s "
            f"to go")


def run_record(run, error, processors):
    record = {"program": run.program, "path": run.path, "arguments": run.arguments,
              "exit_status": run.exit_status, "seconds": round(run.seconds, 3),
              "stdout": run.stdout.decode("utf-8", errors="replace"),
              "stderr": run.stderr.decode("utf-8", errors="replace"), "error": error}
    if processors is not None:
        record["processors"] = processors
    return record


def take_torvane(run, measurement, processors):
    rates, error = programs.read_run(run, programs.parse_torvane)
    for kind, index in (("Write", 0), ("Read", 1)):
        if processors is None:
            target = measurement(report.bandwidth_measurement, kind)
        else:
            target = measurement(report.scaling_measurement, kind, len(processors), processors)
        if rates:
            report.record(target, value=rates[index][0], flagged=rates[index][1])
        else:
            report.record(target, error=error)
    return error


def pellicot_gate_note(processor_id):
    """Pellicot prints its line on every processor but AMD's family 23 (Zen and Zen 2),
    on a Zen 3 or Zen 4 (family 25) too, and measures all the same; the note says so,
    lest the line read as a failure."""
    processor_id = processor_id if isinstance(processor_id, dict) else {}
    vendor, family = processor_id.get("vendor"), processor_id.get("family")
    parts = [str(vendor)] if vendor is not None else []
    parts += [f"family {family}"] if family is not None else []
    found = (f"this processor is {' '.join(parts)}" if parts
             else "the tool could not read this processor's vendor and family")
    return (f"Pellicot printed {programs.GATE_LINE!r}: its processor check accepts AMD family "
            f"23 only, and {found}. It measured all the same.")


def take_pellicot(run, expected, measurement, warnings, processor_id=None):
    def parse(stdout, end):
        warned, values = programs.parse_pellicot(stdout, end)
        return warned, programs.name_hand_offs(values, expected)

    parsed, error = programs.read_run(run, parse)
    if parsed is None:
        # The error belongs to every pair this machine admits. With the topology unknown
        # it belongs to every row a run may fill, so that the rows the other runs fill
        # still hold one entry per run.
        if expected is None:
            admitted = dict.fromkeys(programs.HAND_OFF_PAIRS, True)
        else:
            admitted = dict(zip((programs.SAME_L3, programs.OTHER_L3), expected))
        for pair, admits in admitted.items():
            if admits:
                report.record(measurement(report.hand_off_measurement, pair), error=error)
        return error
    warned, named = parsed
    if warned:
        note = pellicot_gate_note(processor_id)
        if note not in warnings:
            warnings.append(note)
    pairs = [programs.SAME_L3, programs.OTHER_L3]
    if programs.UNNAMED_PAIR in named:
        pairs = [programs.UNNAMED_PAIR]
        note = ("Pellicot printed one hand-off time, of either the same or the other L3 group; "
                "this machine's topology could not be read to tell which.")
        if note not in warnings:
            warnings.append(note)
    for pair in pairs:
        row = measurement(report.hand_off_measurement, pair)
        if report.planned_repeats(row, None) != 0:
            report.record(row, value=named.get(pair))
    return None


def take_quarnel(run, measurement):
    stride, cycles = (int(argument) for argument in run.arguments)
    latency, error = programs.read_run(
        run, lambda stdout, end: programs.parse_quarnel(stdout, end, stride, cycles))
    report.record(measurement(report.latency_measurement, stride, cycles),
                  value=latency, error=error)
    return error


def take_tesselot(run, measurement, warnings, places):
    """(the matrix record or None, the error or None); the summary rows take the
    values, across packages only where the packages are known and several."""
    pairs, error = programs.read_run(run, matrix.parse_tesselot)
    if pairs is None:
        for key, name in matrix.SUMMARY_ROWS:
            report.record(measurement(matrix.summary_measurement, key, name), error=error)
        return None, error
    package_of = matrix.package_of_processors(pairs, places)
    values = matrix.summary_values(pairs, package_of)
    for key, name in matrix.SUMMARY_ROWS + ([matrix.ACROSS_PACKAGES] if package_of else []):
        report.record(measurement(matrix.summary_measurement, key, name), value=values[key])
    unpinned = sum(1 for pair in pairs if not pair["pinned"])
    if unpinned:
        warnings.append(f"Tesselot could not pin {unpinned} of its {len(pairs)} pairs; "
                        f"they ran where the system placed them (\"pinned\": false in the "
                        f"matrix).")
    return {"program": run.path, "arguments": run.arguments, "pairs": pairs}, None


def interrupted_matrix(run):
    """The matrix record of the rows Tesselot printed before a signal stopped it, or
    None where it printed none; the summary rows stay without a value, since a part
    of the pairs has no fastest or median pair of the whole."""
    pairs = matrix.rows_printed(run.stdout, programs.line_end(run.path)) if run else []
    if not pairs:
        return None
    return {"program": run.path, "arguments": run.arguments, "pairs": pairs,
            "interrupted": True}
