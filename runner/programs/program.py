"""The one contract between a program and the rest of the tool: a record that its
module fills in, and the generic parts (the plan of a run, the rounds, the saved file,
the table, compare, the picture and the page) read, naming no program."""
from dataclasses import dataclass
from typing import Callable


@dataclass(frozen=True)
class Step:
    """One run of a program: its arguments, and the processors it may run on (None for
    every processor the tool may run on)."""
    arguments: list
    processors: list = None


def nothing(*_):
    return None


def no_list(*_):
    return []


@dataclass(frozen=True)
class Program:
    """What the tool knows of one of the suite's programs. Only `name`, `build_folder`,
    the two limits, `steps`, `step_text` and `take` are needed; the rest defaults to a
    program that adds nothing there. `state` below is what `start` made for this run,
    `row(make, *arguments)` the run's row (a measurements.Row) of the key of the
    measurement `make` makes, made of it the first time,
    `warnings` the run's notes under the table."""
    # The executable: its name (also its --name option), its folder in a build tree,
    # and the limits beyond which a run is taken to hang or to run away.
    name: str
    build_folder: str
    timeout_seconds: int
    output_limit_bytes: int

    # The command line: add_options(parser); settle_options(options, error) calls
    # error(text) for options that do not go together and fills in their defaults;
    # is_wanted(options) says whether the run needs the program at all;
    # check(options) raises ValueError for what would fail only after measuring;
    # settings(options) is its part of the saved run's settings.
    add_options: Callable = nothing
    settle_options: Callable = nothing
    is_wanted: Callable = lambda options: True
    check: Callable = nothing
    settings: Callable = lambda options: {}

    # The run: start(options, machine record) makes the state; steps(state) are its
    # runs in each round, or once before the rounds when `once_per_run`;
    # step_text(step) is the progress line's; add_rows(state, row) makes its rows in
    # table order before any run, so that an interrupted run still shows each row it
    # lacks; take(run, step, state, row, warnings) records what a finished run gave
    # and returns its error report or None; take_interrupted(partial run or None,
    # state) keeps what a run stopped by a signal printed, and says whether it kept any;
    # pinned(state, step) are the processors the step's run pins its threads to, in the
    # programs' numbering, whose other work the tool watches; watched(state, disturbed)
    # learns, after each take, whether that watch found other work there, for which it
    # has marked the run's repeats disturbed, so that rows read again from what every
    # run kept keep the mark.
    steps: Callable = no_list
    step_text: Callable = nothing
    pinned: Callable = no_list
    take: Callable = nothing
    start: Callable = nothing
    once_per_run: bool = False
    add_rows: Callable = nothing
    take_interrupted: Callable = lambda run, state: False
    watched: Callable = nothing

    # The saved run: `section` names its own part, saved_section(state) its value (None
    # for none); check_section(value), check_settings(settings) and check_row(
    # measurement, where) raise ValueError naming what in a saved file is not what it
    # saves; row_points(measurement) are what a row names besides its key (a stride, a
    # worker count), each of which no other row of a run may name too. Both are given a
    # row's saved object, before it is read into a measurement.
    section: str = None
    saved_section: Callable = nothing
    check_section: Callable = nothing
    check_settings: Callable = nothing
    check_row: Callable = nothing
    row_points: Callable = no_list

    # What is shown: row_place(key) orders its rows among themselves in the table,
    # None for a row not its own; table_lines(result) go under the table;
    # settings_text(settings) joins the page's line of the run's settings, or is None;
    # memory_bandwidth(key) says whether its row of that key is a bandwidth of the
    # memory itself, which the memory's theoretical peak bounds;
    # panels(runs, labels) are its panels of the picture; picture_note is what the page
    # says of them; page_section(runs, labels) is its own part of the page as (title,
    # meaning, HTML body), or None; table_section(runs, labels) is the same, shown
    # right after the table rather than after the pictures.
    row_place: Callable = nothing
    memory_bandwidth: Callable = lambda key: False
    table_lines: Callable = no_list
    settings_text: Callable = nothing
    panels: Callable = no_list
    picture_note: str = ""
    page_section: Callable = nothing
    table_section: Callable = nothing

    def __repr__(self):
        return f"<Program {self.name}>"

