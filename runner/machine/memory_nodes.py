"""The nodes a per-node curve is measured on, from the machine record: every node with
memory (memory-only nodes included), each walked from the first node's processors."""
import os

from machine import numbering
from machine.description import parse_cpu_list


def memory_nodes(machine):
    """The nodes with memory by the machine record (one whose memory it could not read
    counts as having some), or None where it lists no nodes (Windows)."""
    nodes = (machine.get("numa") or {}).get("nodes")
    if not nodes:
        return None
    return [node["node"] for node in nodes if node.get("memory_bytes") != 0]


def first_node_processors(machine):
    """The programs' numbers of the processors of the first node with processors that
    the tool may run on, ascending; [] where the record lists none."""
    allowed = os.sched_getaffinity(0) if hasattr(os, "sched_getaffinity") else None
    for node in sorted((machine.get("numa") or {}).get("nodes") or [], key=lambda n: n["node"]):
        linux = [p for p in parse_cpu_list(node.get("processors") or "") if allowed is None or p in allowed]
        if linux:
            return sorted(numbering.programs_number(p) for p in linux)
    return []
