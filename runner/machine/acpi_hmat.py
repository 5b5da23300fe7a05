"""The firmware's access figures read from its ACPI HMAT itself, for a system that lists
none of its own (Windows gives the table whole through GetSystemFirmwareTable), in the
machine record's form (machine/firmware_numa.py) and chosen as Linux chooses them: for
each memory node, the figures from the initiator the table names for it, else from the
initiators best in every figure it gives.

The table as ACPI 6.3 and later lay it out (revision 2): a 40-byte header, then
structures of a type (2 bytes), 2 reserved and a length (4). Type 0, a memory
proximity domain's attributes: flags (bit 0: the initiator is named), the initiator's
domain and the memory's. Type 1, latency or bandwidth: flags (bits 0-3 the memory
hierarchy, 0 the memory itself), the data type, the counts of initiator and target
domains, the entry base unit, both lists of domains and an entry of 2 bytes for each
initiator and target, initiator after initiator; an entry times the base unit is
picoseconds or MB/s, 0 none given and 0xFFFF none reachable."""
import struct

from machine.firmware_numa import ACCESS_FILES

HEADER_BYTES = 40
REVISION = 2
ATTRIBUTES, LOCALITY = 0, 1
MEMORY_HIERARCHY = 0
UNREACHABLE = 0xFFFF
# Each data type and the record's fields it fills: access figures are both the read and
# the write ones.
DATA_FIELDS = {0: ("read_latency_ns", "write_latency_ns"), 1: ("read_latency_ns",),
               2: ("write_latency_ns",), 3: ("read_bandwidth_mb_s", "write_bandwidth_mb_s"),
               4: ("read_bandwidth_mb_s",), 5: ("write_bandwidth_mb_s",)}
LATENCY_TYPES = (0, 1, 2)
# Linux narrows a memory node's initiators to those best in each figure in this order.
NARROWING_ORDER = ("write_latency_ns", "read_latency_ns", "write_bandwidth_mb_s", "read_bandwidth_mb_s")
PICOSECONDS_PER_NS = 1000
# Linux's ceiling on a figure (a 32-bit value).
LARGEST_FIGURE = 2**32 - 1


class BadTable(ValueError):
    """The bytes are no HMAT this reader knows."""


def structures(table):
    """[(type, its bytes from its start)] of the table's structures; raises BadTable."""
    if len(table) < HEADER_BYTES or table[:4] != b"HMAT":
        raise BadTable("not an HMAT")
    length, revision = struct.unpack_from("<IB", table, 4)
    if revision != REVISION:
        raise BadTable(f"an HMAT of revision {revision}, not {REVISION}")
    if not HEADER_BYTES <= length <= len(table):
        raise BadTable(f"an HMAT of {length} bytes in {len(table)}")
    found, offset = [], HEADER_BYTES
    while offset + 8 <= length:
        kind, size = struct.unpack_from("<H2xI", table, offset)
        if size < 8 or offset + size > length:
            raise BadTable(f"a structure of {size} bytes at byte {offset}")
        found.append((kind, table[offset:offset + size]))
        offset += size
    return found


def named_initiators(found):
    """{memory domain: the initiator domain the table names for it}."""
    named = {}
    for kind, body in found:
        if kind == ATTRIBUTES and len(body) >= 20:
            flags, initiator, memory = struct.unpack_from("<H2xII", body, 8)
            if flags & 1:
                named[memory] = initiator
    return named


def field_figures(found):
    """{record field: {(initiator, target): figure in ns or MB/s}} of the memory's own
    latency and bandwidth structures, a later structure's figures over an earlier's;
    figures none gives or none reaches left out."""
    fields = {}
    for kind, body in found:
        if kind != LOCALITY or len(body) < 32:
            continue
        flags, data_type, initiators, targets, base = struct.unpack_from("<BB2xII4xQ", body, 8)
        if flags & 0x0F != MEMORY_HIERARCHY or data_type not in DATA_FIELDS:
            continue
        if len(body) < 32 + 4 * (initiators + targets) + 2 * initiators * targets:
            raise BadTable(f"a latency or bandwidth structure of {len(body)} bytes for "
                           f"{initiators} initiators and {targets} targets")
        domains = struct.unpack_from(f"<{initiators + targets}I", body, 32)
        entries = struct.unpack_from(f"<{initiators * targets}H", body, 32 + 4 * (initiators + targets))
        figures = {}
        for index, entry in enumerate(entries):
            value = entry * base
            if entry in (0, UNREACHABLE) or value > LARGEST_FIGURE:
                continue
            initiator, target = divmod(index, targets)
            figures[domains[initiator], domains[initiators + target]] = (
                -(-value // PICOSECONDS_PER_NS) if data_type in LATENCY_TYPES else value)
        for field in DATA_FIELDS[data_type]:
            fields[field] = figures
    return fields


def best_initiators(target, fields):
    """The initiators best in every figure given for `target`, narrowed figure after
    figure in Linux's order."""
    left = sorted({initiator for figures in fields.values() for initiator, each in figures if each == target})
    for field in NARROWING_ORDER:
        values = {initiator: fields.get(field, {}).get((initiator, target), 0) for initiator in left}
        known = [value for value in values.values() if value]
        if known:
            best = min(known) if field.endswith("latency_ns") else max(known)
            left = [initiator for initiator in left if values[initiator] == best]
    return left


def access_figures(table, node_of_domain):
    """{memory node: {"initiators": [nodes], figures}} of the table, in the record's
    form, or None where it gives no figure of the memory; `node_of_domain` gives the
    system's node of a proximity domain, or None. Raises BadTable."""
    found = structures(table)
    named, fields = named_initiators(found), field_figures(found)
    described = {}
    for target in sorted({target for figures in fields.values() for _, target in figures}):
        initiators = [named[target]] if target in named else best_initiators(target, fields)
        figures = {field: fields[field][initiators[0], target] for field in ACCESS_FILES
                   if field in fields and initiators and (initiators[0], target) in fields[field]}
        node = node_of_domain(target)
        nodes = sorted({n for n in map(node_of_domain, initiators) if n is not None})
        if node is not None and nodes and figures:
            described[str(node)] = {"initiators": nodes, **figures}
    return described or None
