"""One run's record in a measurement, and its form in the saved file.

Nothing changes a repeat once it is made: a figure read again, or a mark added after
the run, is a new repeat in its place, so that what a run gave is never rewritten
behind a reader's back."""
import dataclasses
from dataclasses import dataclass

# The saved file's names of the fields a repeat has only sometimes.
MARKS, DISTURBED, WALK = "marks", "disturbed", "walk_ns"


@dataclass(frozen=True)
class Repeat:
    """A value (maybe flagged), an error report, or neither when the machine does not
    admit the measurement. `marks` are words that qualify the value without failing
    it (a program's note says what each means). A disturbed value was measured while
    its processor did other work too, by its program's own reading (`disturbed`) or by
    the tool's watch of its processors (`watched`); it says so, and stays among the
    values. A difference's value comes with the walk it is taken from (`walk_ns`)."""
    value: float = None
    flagged: bool = False
    error: str = None
    marks: tuple = ()
    disturbed: bool = False
    walk_ns: float = None
    watched: bool = False

    @property
    def is_disturbed(self):
        return self.disturbed or self.watched

    def marked_watched(self):
        """This repeat, marked as one the tool's watch found disturbed."""
        return self if self.is_disturbed else dataclasses.replace(self, watched=True)

    def to_json(self):
        """The saved file's object: the program's own mark before the walk it comes
        with, the watch's, made after the run, last."""
        fields = {"value": self.value, "flagged": self.flagged, "error": self.error}
        if self.marks:
            fields[MARKS] = list(self.marks)
        if self.disturbed:
            fields[DISTURBED] = True
        if self.walk_ns is not None:
            fields[WALK] = self.walk_ns
        if self.watched and not self.disturbed:
            fields[DISTURBED] = True
        return fields

    @classmethod
    def from_json(cls, fields):
        """The repeat of a saved file's object, which its check has found whole."""
        disturbed = fields.get(DISTURBED) is True
        watched = disturbed and WALK in fields and list(fields).index(DISTURBED) > list(fields).index(WALK)
        return cls(value=fields["value"], flagged=fields["flagged"], error=fields["error"],
                   marks=tuple(fields.get(MARKS, ())), disturbed=disturbed and not watched,
                   walk_ns=fields.get(WALK), watched=watched)
