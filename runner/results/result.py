"""A whole run as the views, the checks and the commands get it: what it was measured
on and with, its rows, its notes, the programs' raw runs, each program's own saved part,
and, once judged and compared, its verdicts and its comparison with an earlier run."""
import dataclasses
from dataclasses import dataclass

from results.measurements import Measurement

# The saved object's fields in the order a run is saved: each program's own part comes
# after the runs, then the comparison and the verdicts.
LEADING_FIELDS = ("format", "format_version", "started", "wall_seconds", "interrupted",
                  "load_average", "machine", "busy_before_measuring", "settings", "programs",
                  "measurements", "warnings", "runs")
TRAILING_FIELDS = ("comparison", "verdicts")


@dataclass(frozen=True)
class Result:
    """A run. A field the saved object lacks is None (an earlier tool saved no
    `interrupted`, `load_average` nor `busy_before_measuring`); a run this tool makes
    saves each field before the programs' parts, null where it is None, and its
    comparison and verdicts once it has them. `machine` is the
    machine's description as saved, `programs` {program name: path run}, `runs` each
    program run's command line, output and exit status, `sections` {saved part's name:
    its value}, each read only by the program that declares that part. `unknown` holds
    the saved object's fields this tool does not know, as (field, value), and `order`
    the saved object's fields in the order they were read, so that a run saved by any
    tool is saved again as it was."""
    format: str
    format_version: int
    started: str = None
    wall_seconds: float = None
    interrupted: bool = None
    load_average: dict = None
    machine: dict = None
    busy_before_measuring: dict = None
    settings: dict = None
    programs: dict = None
    measurements: tuple = ()
    warnings: list = None
    runs: list = None
    sections: dict = dataclasses.field(default_factory=dict)
    comparison: dict = None
    verdicts: list = None
    unknown: tuple = ()
    order: tuple = ()

    def section(self, name, default=None):
        """The saved part of that name, `default` where the run has none."""
        return self.sections.get(name, default)

    def field_names(self):
        """The saved object's fields, in the order they are saved."""
        if self.order:
            return self.order
        return LEADING_FIELDS + tuple(self.sections) + tuple(
            name for name in TRAILING_FIELDS if getattr(self, name) is not None)

    def saved_field(self, name):
        """The value of the saved object's field of that name; raises KeyError for a
        field the run lacks."""
        if name in self.sections:
            return self.sections[name]
        if name in LEADING_FIELDS or name in TRAILING_FIELDS:
            if name not in self.field_names():
                raise KeyError(name)
            return getattr(self, name)
        for field, value in self.unknown:
            if field == name:
                return value
        raise KeyError(name)

    # Read by the saved object's field name, as `run["settings"]`, by readers that take
    # a saved run and a run just measured alike.
    def __getitem__(self, name):
        return self.saved_field(name)

    def get(self, name, default=None):
        try:
            return self.saved_field(name)
        except KeyError:
            return default

    def __contains__(self, name):
        return name in self.field_names()

    def to_json(self):
        """The saved file's object, its fields in the order read or, for a run this tool
        made, in the order it saves them."""
        fields = {}
        for name in self.field_names():
            value = self.saved_field(name)
            fields[name] = [m.to_json() for m in value] if name == "measurements" else value
        return fields

    @classmethod
    def from_json(cls, fields, section_names):
        """The run of a saved file's object, which its check has found whole;
        `section_names` are the saved parts the suite's programs declare."""
        known = set(LEADING_FIELDS + TRAILING_FIELDS)
        typed = {name: value for name, value in fields.items() if name in known}
        if "measurements" in typed:
            typed["measurements"] = tuple(Measurement.from_json(m) for m in typed["measurements"])
        return cls(**typed,
                   sections={name: value for name, value in fields.items() if name in section_names},
                   unknown=tuple((name, value) for name, value in fields.items()
                                 if name not in known and name not in section_names),
                   order=tuple(fields))


def with_fields(result, **changes):
    """The run with those fields changed; one the saved object lacked is saved last."""
    added = tuple(name for name in changes if name not in result.field_names())
    order = result.order + added if result.order else ()
    return dataclasses.replace(result, **changes, order=order)
