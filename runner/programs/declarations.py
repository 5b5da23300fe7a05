"""The suite's programs as their declarations state them. Each program has one, a JSON
file beside its C++ sources (`<folder>/<name>.program.json`), which CMake, scripts/measure,
the contract tests, the docs check and this tool all read: the program's name, folder
and build target, its usage, what it prints (its CSV header and the pattern of a row),
its part of the saved run, whether it runs alone, which of its rows are bandwidths of the
memory itself, the unit of each column or line the tool's rows read, the tool module
that runs it with the places of that module's records in the table and the picture, and
its contract test.

The Windows archive carries the declarations in a folder of their own beside the tool.
A folder named by SUITE_MORE_PROGRAMS adds the programs declared in its subfolders, whose
tool modules lie in that folder itself."""
import fnmatch
import json
import os
import re
from dataclasses import dataclass

from programs import output
from programs.program import Program

TOOL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKED = os.path.join(TOOL_DIR, "declarations")
SOURCE_DIR = os.path.dirname(TOOL_DIR)
MORE_PROGRAMS = "SUITE_MORE_PROGRAMS"
SUFFIX = ".program.json"


@dataclass(frozen=True)
class Declaration:
    """One program's declaration. `csv_header` and `csv_row` are None for a program that
    prints lines of its own rather than CSV, whose `lines` name them in order (None for
    a program that prints CSV); `records` maps each of the tool module's
    program records to its place (a number, lowest first) in the table and the picture;
    `units` maps each column or line that the tool's rows read to its unit."""
    name: str
    folder: str
    target: str
    usage: tuple
    options: tuple
    csv_header: str
    csv_row: str
    disturbed_end: bool
    lines: tuple
    units: dict
    section: str
    run_serial: bool
    memory_bandwidth_rows: tuple
    module: str
    records: dict
    contract_test: str
    path: str

    def row(self):
        """The compiled pattern a whole CSV row matches, with the disturbed end where the
        program marks its rows."""
        return re.compile(self.csv_row + (output.DISTURBED_END if self.disturbed_end else ""))

    def unit(self, column):
        """The unit of the rows read from that column of the CSV, or that line; raises
        ValueError where the declaration gives none."""
        if column not in self.units:
            raise ValueError(f"{self.path}: output.units gives no unit for {column}")
        return self.units[column]

    def memory_bandwidth(self, key):
        """Whether the row of that key is a bandwidth of the memory itself."""
        return any(fnmatch.fnmatchcase(key, pattern) for pattern in self.memory_bandwidth_rows)


def field(record, name, kind, path, optional=False):
    value = record.get(name)
    if value is None and optional:
        return None
    if not isinstance(value, kind) or isinstance(value, bool) and kind is not bool:
        raise ValueError(f"{path}: {name} is {value!r}, not a {kind.__name__}")
    return value


def read(path):
    """The declaration in the file at `path`; raises ValueError naming the field that is
    not what a declaration holds."""
    with open(path, encoding="utf-8") as file:
        try:
            record = json.load(file)
        except ValueError as error:
            raise ValueError(f"{path}: {error}") from None
    if not isinstance(record, dict):
        raise ValueError(f"{path}: not a JSON object")
    name = field(record, "name", str, path)
    printed = field(record, "output", dict, path)
    tool = field(record, "tool", dict, path)
    records = field(tool, "records", dict, path)
    for order in records.values():
        if not (isinstance(order, dict) and all(type(order.get(view)) is int for view in ("table", "picture"))):
            raise ValueError(f"{path}: tool.records holds {order!r}, not its table and picture places")
    units = field(printed, "units", dict, path)
    lines = field(printed, "lines", list, path, optional=True)
    if lines is not None and not all(isinstance(line, str) and line for line in lines):
        raise ValueError(f"{path}: output.lines is {lines!r}, not the names of its lines")
    if not all(isinstance(unit, str) and unit for unit in units.values()):
        raise ValueError(f"{path}: output.units is {units!r}, not a unit for each column")
    usage = field(record, "usage", list, path)
    options = field(record, "options", list, path)
    if not usage or not all(isinstance(line, str) for line in usage):
        raise ValueError(f"{path}: usage is {usage!r}, not a list of lines")
    for option in options:
        if not (isinstance(option, dict) and isinstance(option.get("option"), str)
                and isinstance(option.get("help"), list)):
            raise ValueError(f"{path}: options holds {option!r}, not an option and its lines of help")
    return Declaration(
        name=name, folder=field(record, "folder", str, path),
        target=field(record, "target", str, path), usage=tuple(usage),
        options=tuple((option["option"], tuple(option["help"])) for option in options),
        csv_header=field(printed, "csv_header", str, path, optional=True),
        csv_row=field(printed, "csv_row", str, path, optional=True),
        disturbed_end=bool(printed.get("disturbed_end", False)),
        lines=None if lines is None else tuple(lines),
        units=units,
        section=field(record, "section", str, path, optional=True),
        run_serial=field(record, "run_serial", bool, path),
        memory_bandwidth_rows=tuple(field(record, "memory_bandwidth_rows", list, path)),
        module=field(tool, "module", str, path), records=records,
        contract_test=field(record, "contract_test", str, path), path=path)


def more_programs_folder():
    return os.environ.get(MORE_PROGRAMS) or None


def declaration_files(more=None):
    """The declarations' files: the archive's, else this tree's, then those of `more`."""
    if os.path.isdir(PACKED):
        files = sorted(os.path.join(PACKED, name) for name in os.listdir(PACKED) if name.endswith(SUFFIX))
    else:
        files = in_folders(SOURCE_DIR)
    return files + (in_folders(more) if more else [])


def in_folders(root):
    """The declarations in the subfolders of `root`, one level down; raises ValueError
    where `root` is no folder."""
    if not os.path.isdir(root):
        raise ValueError(f"{root} is not a folder")
    found = []
    for folder in sorted(os.listdir(root)):
        if os.path.isdir(os.path.join(root, folder)):
            found += sorted(os.path.join(root, folder, name)
                            for name in os.listdir(os.path.join(root, folder)) if name.endswith(SUFFIX))
    return found


def read_all(files):
    """{name: declaration}, refusing a name declared twice."""
    declared = {}
    for path in files:
        declaration = read(path)
        if declaration.name in declared:
            raise ValueError(f"{path}: {declaration.name} is declared in {declared[declaration.name].path} too")
        declared[declaration.name] = declaration
    return declared


DECLARED = read_all(declaration_files(more_programs_folder()))


def named(name):
    """The declaration of the program of that name."""
    return DECLARED[name]


def program(declaration, **fields):
    """The tool's record of a declared program: its name, folder, section and memory
    bandwidth rows from the declaration, the rest from `fields`."""
    return Program(name=declaration.name, build_folder=declaration.folder, section=declaration.section,
                   memory_bandwidth=declaration.memory_bandwidth, **fields)
