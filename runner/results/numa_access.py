"""The firmware's access figures of a saved machine record (`machine.numa.access`,
machine/firmware_numa.py), checked as the tool writes them."""
from machine.firmware_numa import ACCESS_FILES
from results.checking import LARGEST_NUMBER, describe


def check_firmware_numa(described):
    """Refuses a saved `numa.access` that is not as the tool writes it; raises ValueError."""
    where = "machine.numa.access"
    if described is None:
        return
    if not isinstance(described, dict):
        raise ValueError(f"{where} is {describe(described)}, not an object")
    for node, figures in described.items():
        at = f"{where}[{node!r}]"
        if not (isinstance(node, str) and node.isdigit() and isinstance(figures, dict)):
            raise ValueError(f"{at} is {describe(figures)}, not a node's figures")
        initiators = figures.get("initiators")
        if not (isinstance(initiators, list) and all(whole(n) for n in initiators)):
            raise ValueError(f"{at}.initiators is {describe(initiators)}, not a list of nodes")
        for field in set(figures) - {"initiators"}:
            if field not in ACCESS_FILES or not whole(figures[field]):
                raise ValueError(f"{at}.{field} is {describe(figures[field])}, not a firmware figure")


def whole(value):
    return type(value) is int and 0 <= value <= LARGEST_NUMBER
