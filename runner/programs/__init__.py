"""The suite's programs as the tool knows them: one module each, every module filling
the record of programs.program, found through the programs' declarations
(programs.declarations), which name each program's module, its records and their places
in the table and the picture. The generic parts iterate over the lists below and name
no program."""
import importlib

from programs import declarations

# A folder of more programs holds their tool modules too.
if declarations.more_programs_folder():
    __path__.append(declarations.more_programs_folder())


def declared_records():
    """[(record, its places)] of every declared program's module."""
    found = []
    for declaration in declarations.DECLARED.values():
        try:
            module = importlib.import_module(f"{__name__}.{declaration.module}")
        except ModuleNotFoundError as error:
            raise ValueError(f"{declaration.path}: there is no tool module {error.name}") from None
        for record_name, places in declaration.records.items():
            record = getattr(module, record_name, None)
            if record is None or record.name != declaration.name:
                raise ValueError(f"{declaration.path}: programs.{declaration.module} has no record "
                                 f"{record_name} of {declaration.name}")
            found.append((record, places))
    return found


RECORDS = declared_records()

# In the order of the table's rows and of a round's runs; a program run once per run
# runs before the rounds. A program may have more than one record, such as Torvane's
# sweep over workers, whose rows and runs come after the single-processor latencies.
ALL = tuple(record for record, places in sorted(RECORDS, key=lambda pair: pair[1]["table"]))

# The order of their panels in the picture, laid out two a row, a wide one across.
PICTURE = tuple(record for record, places in sorted(RECORDS, key=lambda pair: pair[1]["picture"]))


def names():
    """The programs' names, once each, in the order of ALL."""
    return list(dict.fromkeys(program.name for program in ALL))


def named(name):
    """The first record of the program of that name."""
    return next(program for program in ALL if program.name == name)
