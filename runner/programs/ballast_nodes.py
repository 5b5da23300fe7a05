"""Ballast's curve per memory node (`--loaded --numa`): one run per node with memory,
memory-only nodes included (machine.memory_nodes), its chain and buffers bound there with
--memory-node, the latency and load threads on the first node's processors; three rows
per node."""
import re

NODE_KEY = re.compile(r"(.+)_node([0-9]+)$")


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
