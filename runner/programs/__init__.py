"""The suite's programs as the tool knows them, one module each, every module filling
the record of programs.program; the generic parts iterate over the lists below and
name no program. A new program is a new module here and its record in these lists."""
from programs import ballast, cascane, meridel, pellicot, quarnel, ravelin, tesselot, torvane

# In the order of the table's rows and of a round's runs; a program run once per run
# runs before the rounds. Torvane's sweep over workers is a record of its own, whose
# rows and runs come after the single-processor latencies.
ALL = (torvane.PROGRAM, pellicot.PROGRAM, tesselot.PROGRAM, quarnel.PROGRAM, cascane.PROGRAM,
       torvane.SWEEP, ravelin.PROGRAM, ballast.PROGRAM, meridel.PROGRAM)

# The order of their panels in the picture, laid out two a row, a wide one across.
PICTURE = (quarnel.PROGRAM, torvane.PROGRAM, torvane.SWEEP, pellicot.PROGRAM,
           cascane.PROGRAM, ravelin.PROGRAM, ballast.PROGRAM, meridel.PROGRAM, tesselot.PROGRAM)


def names():
    """The programs' names, once each, in the order of ALL."""
    return list(dict.fromkeys(program.name for program in ALL))


def named(name):
    """The first record of the program of that name."""
    return next(program for program in ALL if program.name == name)
