"""Ballast's curve per memory node (`--loaded --numa`): one run per node with memory,
memory-only nodes included, its chain and buffers bound there with --memory-node, the
latency and load threads on the first node's processors; three rows per node."""
import os
import re

from machine import numbering
from machine.description import parse_cpu_list

NODE_KEY = re.compile(r"(.+)_node([0-9]+)$")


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


def node_key(key, node):
    return f"{key}_node{node}"


def split_key(key):
    """(the row's own key, its node) of a per-node key; (key, None) for another."""
    match = NODE_KEY.fullmatch(key)
    return (match[1], int(match[2])) if match else (key, None)


def node_arguments(arguments, node, processors):
    """Ballast's arguments for the node's curve: the latency thread on the first node's
    first processor, the load threads on its others (all its others where it has one)."""
    latency, *load = processors
    return [*arguments(latency), "--memory-node", str(node),
            *(["--load-processors", ",".join(map(str, load))] if load else [])]


def step_node(step):
    """The memory node of a step's run, or None for the plain curve."""
    arguments = step.arguments
    return int(arguments[arguments.index("--memory-node") + 1]) if "--memory-node" in arguments else None
