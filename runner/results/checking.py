"""The checks of a saved run's fields, which the saved file's reading and each
program's check of its own part share: each raises ValueError naming the field."""
import json
import math

# Beyond any figure of a machine, and within what every JSON reader holds exactly as
# an integer; the tool takes no larger value from a program (output.LARGEST_FIGURE).
LARGEST_NUMBER = 2**63 - 1


def is_number(value):
    """A finite number of at most LARGEST_NUMBER either way, which every step of the
    table and the picture can take (a larger integer has no float)."""
    return (type(value) in (int, float) and (type(value) is int or math.isfinite(value))
            and -LARGEST_NUMBER <= value <= LARGEST_NUMBER)


def expect(record, field, kind, where=None):
    value = record.get(field)
    if type(value) is not kind:
        name = f"{where}.{field}" if where else field
        article = {dict: "an object", list: "a list", str: "a string", bool: "true or false"}
        raise ValueError(f"{name} is {describe(value)}, not {article[kind]}")
    return value


def run_records(section, name):
    """(where, record) of each object in a saved section `name` that is a list of one
    record per program run, each naming its program; raises ValueError."""
    if type(section) is not list:
        raise ValueError(f"{name} is {describe(section)}, not a list")
    for index, record in enumerate(section):
        where = f"{name}[{index}]"
        if type(record) is not dict:
            raise ValueError(f"{where} is {describe(record)}, not an object")
        expect(record, "program", str, where)
        yield where, record


def expect_count(record, field, where, minimum, maximum=LARGEST_NUMBER):
    value = record.get(field)
    if type(value) is not int or not minimum <= value <= maximum:
        bound = "" if maximum == LARGEST_NUMBER else f" and at most {maximum}"
        raise ValueError(f"{where}.{field} is {describe(value)}, not a whole number of at "
                         f"least {minimum}{bound}")
    return value


def describe(value):
    if value is None:
        return "missing or null"
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."
